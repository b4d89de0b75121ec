#pragma once
// The part of a file-reading action's construction that readCSV and readTub share.

#include <QString>

class ActionItem;

// Sets action's shape and display kind, its file name (the element's text when it has one,
// else its "fileName" attribute) and its pins: one output pin, and one input pin when the file
// names come from it. Call after the attributes are read.
void setUpFileReader(ActionItem* action, QString* fileName, bool fileNameFromPin);
