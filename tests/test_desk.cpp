// The program as a Traditional Chinese desk sees it, whatever the locale it
// runs under (the suite runs under C.UTF-8 and zh_TW.UTF-8): Qt's own texts
// in Chinese, every text drawn in the Traditional Chinese face at the sizes
// of the stored layouts, labels whole, one menu font, message boxes centred,
// overlong captions cut on screen only.
#include "application.h"
#include "desk.h"
#include "dialogs.h"
#include "login_.h"
#include "mainmenu.h"
#include "messageboxes.h"

#include <QAction>
#include <QGlyphRun>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QTextLayout>
#include <QtTest>

namespace {
// The new item belongs to nothing yet; the tests hand it to a menu with Add before they call Sync.
TMenuItem* newItem(const QString& caption)
{
    auto* item = new TMenuItem;
    item->SetCaption(caption);
    return item;
}

// The families the text is actually drawn in (fallbacks included), as
// QTextLayout shapes it for the screen.
QSet<QString> drawnFamilies(const QFont& font, const QString& text)
{
    // glyphRuns() gives nothing until a line has been laid out. No width is set, so the one line
    // takes the whole text.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QSet<QString> families;
    // A run has one font, so a character that falls back to another face adds a second family to
    // the set. Names are lowercased here and in kTraditional, so letter case cannot fail a
    // comparison.
    for (const QGlyphRun& run : layout.glyphRuns())
        families.insert(run.rawFont().familyName().toLower());
    return families;
}

// Comparing for equality with this one-element set fails on a fallback face and also on an empty
// set, which is what a text that was never drawn gives.
const QSet<QString> kTraditional{Desk::kChineseFamily.toLower()};

// Rows of the widget's own drawing that hold ink (darker than the background).
QPair<int, int> inkRows(QWidget* widget)
{
    // The top left pixel is taken as the background, so the widget must have no frame or text
    // there. Both rows are -1 when no ink is found.
    const QImage image = widget->grab().toImage();
    const int background = qGray(image.pixel(0, 0));
    int first = -1;
    int last = -1;
    // The threshold passes over faint antialiasing: on a background of 240, a grey of 180 is not
    // ink and 179 is. One dark pixel settles a row, so the scan goes on with the next.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (background - qGray(image.pixel(x, y)) > 60) {
                if (first < 0)
                    first = y;
                last = y;
                break;
            }
    return {first, last};
}
} // namespace

class TestDesk : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    // First: a message box's icon loads the image plugins itself.
    void windowIconLoadsNoImagePlugin();
    void libpqIsNotLoadedBeforeItsFirstUse();
    void messageBoxIsChineseAndCentred();
    void signInTextsInTraditionalChineseAtStoredSizes_data();
    void signInTextsInTraditionalChineseAtStoredSizes();
    void labelsAreNotClipped_data();
    void labelsAreNotClipped();
    void menuBarAndPopupsShareOneFont();
    void shownCaption_data();
    void shownCaption();
    void hugeCaptionIsCutOnScreenOnly();

private:
    std::unique_ptr<TApplication> app;
};

void TestDesk::init()
{
    // Qt Test calls init() before each data row too, so no form or font setting is carried from
    // one row to the next.
    app = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestDesk::cleanup()
{
    // Without this the assignment in init() would build the next application while the previous
    // one still existed.
    app.reset();
}

void TestDesk::windowIconLoadsNoImagePlugin()
{
    // Every size drawn at build time, each read whole...
    const QIcon icon = QApplication::windowIcon();
    QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128},
                                                  {256, 256}}));
    for (const QSize& size : icon.availableSizes())
        QCOMPARE(icon.pixmap(size).size(), size);
    // ... with no image-format plugin mapped into the process on the way.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY2(!mapped.contains("/imageformats/"), "an image-format plugin was loaded for the window icon");
}

void TestDesk::libpqIsNotLoadedBeforeItsFirstUse()
{
    // The program's own libraries, the sign-in form's among them, and a
    // form shown: libpq (made verifiers only) is not in the process yet.
    TForm2 form(app.get());
    form.Show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY2(!maps.readAll().contains("/libpq.so"), "libpq was loaded as the program started");
}

void TestDesk::messageBoxIsChineseAndCentred()
{
    QVERIFY2(Desk::QtTranslationsLoaded(), "qtbase_zh_TW.qm not found (qt6-translations-l10n)");
    MessageBoxRecorder recorder;
    QString button;
    QSet<QString> textFamilies;
    QSet<QString> buttonFamilies;
    // Far off on purpose: if the callback does not get as far as measuring, the check at the end
    // fails instead of passing on a zero offset.
    QPoint offCentre(1000, 1000);
    // A QVERIFY that fails in here leaves just the lambda, not the test, so the findings are
    // stored outside and compared once ShowMessage has returned.
    recorder.whileUp = [&](QMessageBox* box) {
        QVERIFY(QTest::qWaitForWindowExposed(box));
        const QList<QAbstractButton*> buttons = box->buttons();
        // With a second button the text stays empty and the comparison with 確定 fails, so this also
        // checks that there is one button.
        if (buttons.size() == 1) {
            button = buttons.first()->text();
            buttonFamilies = drawnFamilies(buttons.first()->font(), button);
        }
        // The name Qt itself gives the label that holds a message box's text.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
            textFamilies = drawnFamilies(label->font(), label->text());
        // Measured with the window frame, against the screen area left free by panels. The test
        // allows one pixel each way, since halving odd sizes rounds.
        offCentre = box->frameGeometry().center() - box->screen()->availableGeometry().center();
    };
    ShowMessage(QStringLiteral("您無權限使用此功能,請按確定離開!"));
    QCOMPARE(recorder.boxes.size(), 1);
    QCOMPARE(button, QStringLiteral("確定"));
    QCOMPARE(textFamilies, kTraditional);
    QCOMPARE(buttonFamilies, kTraditional);
    QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1,
             qPrintable(QStringLiteral("off the centre by %1, %2").arg(offCentre.x()).arg(offCentre.y())));
}

void TestDesk::signInTextsInTraditionalChineseAtStoredSizes_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pixels");
    // The stored heights: -16 for the labels and edits; the buttons take the
    // form's -11.
    QTest::newRow("account label") << "Label2" << "帳號" << 16;
    QTest::newRow("password label") << "Label3" << "密碼" << 16;
    // Latin and Chinese characters in one text must come from the same face, which a Latin font
    // with a Chinese fallback would not give.
    QTest::newRow("user name, Latin letters too") << "UserName" << "JOHN 帳號" << 16;
    QTest::newRow("demonstration user") << "Label1" << "JOHN" << 16;
    QTest::newRow("OK button") << "BOK" << "確定" << 11;
    QTest::newRow("exit button") << "BEXIT" << "離開" << 11;
}

void TestDesk::signInTextsInTraditionalChineseAtStoredSizes()
{
    QFETCH(QString, widget);
    QFETCH(QString, text);
    QFETCH(int, pixels);
    auto* form = Application->CreateForm<TForm2>();
    auto* target = form->findChild<QWidget*>(widget);
    QVERIFY(target);
    QCOMPARE(drawnFamilies(target->font(), text), kTraditional);
    // QFontInfo tells the size of the font really matched, where QFont would just repeat the size
    // asked for.
    QCOMPARE(QFontInfo(target->font()).pixelSize(), pixels);
}

void TestDesk::labelsAreNotClipped_data()
{
    QTest::addColumn<QString>("label");
    QTest::newRow("account") << "Label2";
    QTest::newRow("password") << "Label3";
}

void TestDesk::labelsAreNotClipped()
{
    QFETCH(QString, label);
    auto* form = Application->CreateForm<TForm2>();
    form->Show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    auto* target = form->findChild<QLabel*>(label);
    QVERIFY(target);
    // Cut text runs into the widget's edge; whole text keeps clear of it and
    // is as tall as its glyphs.
    const auto [first, last] = inkRows(target);
    // This also fails for a label with no ink at all, because first is then -1.
    QVERIFY2(first > 0 && last < target->height() - 1,
             qPrintable(QStringLiteral("ink from row %1 to %2 of %3").arg(first).arg(last).arg(target->height())));
    // One row less than the glyph height is accepted, as an antialiased top or bottom row can be
    // too faint to count as ink.
    const int glyphs = QFontMetrics(target->font()).tightBoundingRect(target->text()).height();
    QVERIFY2(last - first + 1 >= glyphs - 1,
             qPrintable(QStringLiteral("%1 rows of ink for %2-pixel glyphs").arg(last - first + 1).arg(glyphs)));
}

void TestDesk::menuBarAndPopupsShareOneFont()
{
    QWidget window;
    QFont formFont(Desk::kLayoutFamily);
    formFont.setPointSize(8); // the main form's stored font
    window.setFont(formFont);
    // As a child of the window the bar can inherit its 8 point font, which is what could set it
    // apart from the popups.
    auto* bar = new QMenuBar(&window);
    TMainMenu menu(bar);
    auto* directory = newItem(QStringLiteral("檔案(&F)"));
    menu.Items()->Add(directory);
    auto* entry = newItem(QStringLiteral("開新檔案"));
    directory->Add(entry);
    menu.Sync();
    QAction* action = menu.ActionFor(entry);
    QVERIFY(action);
    // The popup is reached through the action's parent, so this relies on the menu code making the
    // action a child of the QMenu that shows it.
    auto* popup = qobject_cast<QMenu*>(action->parent());
    QVERIFY(popup);
    QCOMPARE(QFontInfo(bar->font()).pixelSize(), QFontInfo(popup->font()).pixelSize());
    QCOMPARE(drawnFamilies(bar->font(), directory->Caption()), kTraditional);
    QCOMPARE(drawnFamilies(popup->font(), entry->Caption()), kTraditional);
}

void TestDesk::shownCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shown");
    const QString full(kMaxShownCaption, u'甲');
    // One character fewer than the maximum, because the ellipsis takes the last place: the cut
    // text is exactly kMaxShownCaption long.
    const QString cut = QString(kMaxShownCaption - 1, u'甲') + QChar(0x2026);
    QTest::newRow("empty") << "" << "";
    QTest::newRow("at the maximum, whole") << full << full;
    QTest::newRow("one past, cut") << full + u'乙' << cut;
    // Each of these two characters takes two QChars. A cut after kMaxShownCaption - 1 would keep
    // half of the first, so the whole character goes and the result is one short of the maximum.
    QTest::newRow("not inside a surrogate pair")
        << QString(kMaxShownCaption - 2, u'甲') + QStringLiteral("𠀀𠀀") << QString(kMaxShownCaption - 2, u'甲') + QChar(0x2026);
    // Cutting between the two would leave the & in front of the ellipsis and make that the
    // shortcut key.
    QTest::newRow("not between & and its key")
        << QString(kMaxShownCaption - 2, u'甲') + QStringLiteral("&X甲") << QString(kMaxShownCaption - 2, u'甲') + QChar(0x2026);
    // Here the pair ends exactly at kMaxShownCaption - 1, so both signs fit before the ellipsis.
    QTest::newRow("a literal && stays whole")
        << QString(kMaxShownCaption - 3, u'甲') + QStringLiteral("&&XY") << QString(kMaxShownCaption - 3, u'甲') + QStringLiteral("&&") + QChar(0x2026);
}

void TestDesk::shownCaption()
{
    QFETCH(QString, caption);
    QFETCH(QString, shown);
    QCOMPARE(ShownCaption(caption), shown);
    QVERIFY(ShownCaption(caption).size() <= kMaxShownCaption);
}

void TestDesk::hugeCaptionIsCutOnScreenOnly()
{
    // Ten megabytes of caption: the tree keeps them, the menu shows the cut.
    const QString huge(10 * 1024 * 1024, u'長');
    // The bar is declared before the menu that uses it, so it is destroyed after it.
    QMenuBar bar;
    TMainMenu menu(&bar);
    auto* directory = newItem(huge);
    menu.Items()->Add(directory);
    auto* entry = newItem(huge);
    directory->Add(entry);
    menu.Sync();
    QAction* action = menu.ActionFor(entry);
    QVERIFY(action);
    QCOMPARE(action->text(), ShownCaption(huge));
    QCOMPARE(bar.actions().first()->text(), ShownCaption(huge));
    QCOMPARE(entry->Caption().size(), huge.size());
    // Both the bar and the popup are really shown, so that laying out and drawing the captions is
    // tried as well as comparing their texts.
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // popup() returns at once, unlike exec(), so the test can go on and wait for the menu to be
    // visible.
    qobject_cast<QMenu*>(action->parent())->popup(QPoint(0, 0));
    QTRY_VERIFY(qobject_cast<QMenu*>(action->parent())->isVisible());
}

QTEST_MAIN(TestDesk)
#include "test_desk.moc"
