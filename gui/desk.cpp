#include "desk.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

namespace Desk {
namespace {
bool g_prepared = false;
bool g_translated = false;

QIcon windowIcon()
{
    // Rendered from the SVG at build time and compiled in: PNG needs no
    // image-format plugin, so start-up loads none.
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/dynform/icons/%1.png").arg(size), QSize(size, size));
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

} // namespace Desk
