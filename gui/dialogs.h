#pragma once
#include <QString>

// The simple message box: the application's title as caption, no icon, the
// text, one OK button that answers both Enter and Esc; modal.
void ShowMessage(const QString& text);
// The default error report: as above with an error icon.
void ShowErrorReport(const QString& text);
