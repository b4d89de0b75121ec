/*
 * An element text that is null or empty gives way to the "fileName" attribute, and a missing
 * attribute leaves the file name empty.
 */
#include "actions/io/FileReaderSetUp.h"

#include "engine/core/ActionItem.h"
#include "foundation/XMLAttributes.h"

void setUpFileReader(ActionItem* action, QString* fileName, bool fileNameFromPin) {
  action->shape = 1;
  action->displayKind = 0;
  XMLCSTR firstText = action->element.getText(0);
  *fileName = firstText != nullptr && firstText[0] != 0 ? QString::fromUtf16(firstText)
                                                        : xmlTextOr(action->element, u"fileName", QStringLiteral(""));
  action->nPinIn = fileNameFromPin ? 1 : 0;
  action->nPinOut = 1;
}
