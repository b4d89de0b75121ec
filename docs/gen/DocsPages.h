#pragma once
// The pages of docs/, one function per page, each giving the page's whole text. tarvelin_docs
// writes them into a folder; the docs_up_to_date test compares them with the committed pages.

#include <QString>

// docs/actions.md: every built-in action type with its attributes (from the attribute tables),
// child elements, pins and an example element.
QString actionsPage();
