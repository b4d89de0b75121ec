#pragma once
// The pages of docs/ that tarvelin_docs writes, one function per page. Each gives the page's
// Markdown text, made from the tables the code registers; or a null text, after writing on
// stderr why, when those tables and the meanings kept beside them disagree. The script
// runtime and the actions are registered before any page is made (main.cpp).

#include <QString>

// docs/actions.md: every built-in action type with its attributes (from the attribute tables),
// child elements, pins and an example element.
QString actionsPage();
// docs/javascript.md: how a Generic action is written, and every script function, class and
// constant with its meaning.
QString javascriptPage();
