#pragma once
// How the program looks on a desk, whatever the user's locale: its texts are
// Traditional Chinese, so Qt's own texts (standard buttons, edit menus) are
// too, and every text is drawn in the Traditional Chinese face of the CJK
// font. Fontconfig would otherwise pick the Japanese face under C.UTF-8 and
// change the glyph forms and the Latin letters with the user's locale.
#include <QString>
#include <thread>

namespace Desk {

// The family that draws every text of the program.
inline const QString kChineseFamily = QStringLiteral("Noto Sans CJK TC");
// The family the forms' stored layouts name.
inline const QString kLayoutFamily = QStringLiteral("MS Sans Serif");

// Loads Qt's Traditional Chinese translations, puts the Traditional Chinese
// face first for the forms' family and the application's own font (sizes are
// kept), and sets the window icon. Call once a QApplication exists, before
// the first form; calling it again changes nothing.
void Prepare();

// Whether Qt's own Traditional Chinese translations were found and loaded.
bool QtTranslationsLoaded();

// Reads the font configuration (fontconfig's files and the caches of every
// font folder, a few milliseconds) on a thread of its own, while the program
// connects to the display and prepares its first form: Qt needs it as soon
// as that form measures a text, and then finds it read. Make one before the
// QApplication; it waits for its thread as it goes. Fontconfig takes a
// second reader as it takes the first: whichever finishes first is kept.
class TFontConfigurationReader {
public:
    TFontConfigurationReader();
    ~TFontConfigurationReader();
    TFontConfigurationReader(const TFontConfigurationReader&) = delete;
    TFontConfigurationReader& operator=(const TFontConfigurationReader&) = delete;

private:
    std::thread m_thread;
};

} // namespace Desk
