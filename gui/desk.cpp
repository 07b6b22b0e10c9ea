#include "desk.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPixmap>
#include <QTranslator>
#include <fontconfig/fontconfig.h>

namespace Desk {
namespace {
bool g_prepared = false;
bool g_translated = false;

QIcon windowIcon()
{
    // Rendered from the SVG at build time and compiled in as PNG, which Qt
    // reads itself. Read as PNG and nothing else: a reader left to detect
    // the format asks every image-format plugin first, loading each one
    // (and libjpeg), a tenth of the time to the first window.
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImageReader reader(QStringLiteral(":/dynform/icons/%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}
} // namespace

void Prepare()
{
    if (g_prepared || !qApp)
        return;
    g_prepared = true;

    // Owned by the application: it stays installed for the program's life.
    auto* translator = new QTranslator(qApp);
    g_translated = translator->load(QStringLiteral("qtbase_zh_TW"),
                                    QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (g_translated)
        QCoreApplication::installTranslator(translator);
    else
        delete translator;

    // A family that names the face, not a language: the face then draws
    // Latin letters and Han characters alike, under every locale.
    QFont::insertSubstitution(kLayoutFamily, kChineseFamily);
    QFont font = QApplication::font();
    font.setFamilies({kChineseFamily});
    QApplication::setFont(font);

    QApplication::setWindowIcon(windowIcon());
}

bool QtTranslationsLoaded()
{
    return g_translated;
}

TFontConfigurationReader::TFontConfigurationReader() : m_thread([] { FcInit(); }) {}

TFontConfigurationReader::~TFontConfigurationReader()
{
    m_thread.join();
}

} // namespace Desk
