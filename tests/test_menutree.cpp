// The widget-free menu tree: level arithmetic, finding and adding items, and
// what the build reports for each row.
#include "levels.h"
#include "menubuilder.h"
#include "menuitem.h"
#include "menutree.h"

#include <QtTest>

// Feeds fixed ids, names and rows to the level functions, the item functions and MenuBuilder and
// compares what comes back with literal values. QtTest calls a slot named with _data first and
// then runs the slot of the same name once for each row it added. The two build tests share one
// table of rows and expected outcomes: the first inserts row by row and looks at each outcome and
// item, the second runs whole builds through BuildRows and compares them. The roots are plain
// local TMenuItem objects, so the tests share no tree and may run in any order.
class TestMenuTree : public QObject {
    Q_OBJECT
private slots:
    void countLevels_data();
    void countLevels();
    void levelPrefix_data();
    void levelPrefix();
    void addChildItemChecksNames_data();
    void addChildItemChecksNames();
    void findChildItemIsFirstExactMatch();
    void clearFreesTheSubtree();
    void buildReportsEachRow_data();
    void buildReportsEachRow();
    // Runs on the same table as the test above, so a change to the form of an outcome text touches
    // both tests, which build that text separately.
    void drawnMenuKeepsRowsWorthTelling_data() { buildReportsEachRow_data(); }
    void drawnMenuKeepsRowsWorthTelling();
};

void TestMenuTree::countLevels_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("levels");
    // The count is one more than the separators seen, so an empty id still has one level.
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("one level") << "FNEW" << 1;
    QTest::newRow("three levels") << "A_B_C" << 3;
    // Empty levels count as well: "_A" is an empty level and "A", "A_" is "A" and an empty level.
    QTest::newRow("leading separator") << "_A" << 2;
    QTest::newRow("trailing separator") << "A_" << 2;
    QTest::newRow("100 levels") << QStringList(100, "A").join('_') << 100;
    // Past the limits the 1000-character window shrinks by one level a step:
    // 1 + 1 + (1000 characters of "A_" pairs) = 502.
    QTest::newRow("10000 levels") << QStringList(10000, "A").join('_') << 502;
    // Each step looks at 1000 characters after a separator: a "_" further
    // away than that is not seen.
    QTest::newRow("separator within 1000") << "A_" + QString(999, 'x') + "_B" << 3;
    // Here the second "_" is the 1001st character after the first separator, so the count stops at
    // 2; with 999 characters between them it is the 1000th and the count is 3.
    QTest::newRow("separator past 1000") << "A_" + QString(1000, 'x') + "_B" << 2;
}

void TestMenuTree::countLevels()
{
    QFETCH(QString, id);
    QFETCH(int, levels);
    QCOMPARE(CountLevels(id), levels);
}

void TestMenuTree::levelPrefix_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("level 1 of A_B_C") << 1 << "A_B_C" << "A";
    QTest::newRow("level 2 of A_B_C") << 2 << "A_B_C" << "A_B";
    // The prefix for a level ends at the separator that closes it. Nothing closes "C", so asking
    // for level 3 gives what level 2 gave and not the whole id.
    QTest::newRow("past the last separator") << 3 << "A_B_C" << "A_B";
    // An id without a separator has no directory part, hence the empty prefix.
    QTest::newRow("no separator") << 1 << "FNEW" << "";
    QTest::newRow("level 0") << 0 << "A_B" << "";
    QTest::newRow("negative level") << -1 << "A_B" << "";
    // The largest level that still works: 99 letters and the 98 separators between them, 197
    // characters. One level more gives an empty prefix, not a shortened one.
    QTest::newRow("level 99") << 99 << QStringList(101, "A").join('_') << QStringList(99, "A").join('_');
    QTest::newRow("level 100 is past the limit") << 100 << QStringList(101, "A").join('_') << "";
    // The closing "_" is the 100th character here, the last place where it is still found.
    QTest::newRow("level of 99 characters") << 1 << QString(99, 'x') + "_B" << QString(99, 'x');
    // The "_" after a 100-character level is the 101st character: not found,
    // so the prefix stays the previous one (empty at level 1).
    QTest::newRow("level of 100 characters") << 1 << QString(100, 'x') + "_B" << "";
    // Level 1 closes after "A". The end of level 2 lies too far away to be found, so the result of
    // the last step that worked is kept.
    QTest::newRow("long second level keeps first prefix") << 2 << "A_" + QString(100, 'x') + "_C" << "A";
    QTest::newRow("leading separator") << 1 << "_A" << "";
}

void TestMenuTree::levelPrefix()
{
    QFETCH(int, level);
    QFETCH(QString, id);
    QFETCH(QString, prefix);
    QCOMPARE(LevelPrefix(level, id), prefix);
}

void TestMenuTree::addChildItemChecksNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("letters") << "FNEW" << true;
    QTest::newRow("path") << "A_B_C" << true;
    QTest::newRow("leading underscore") << "_A1" << true;
    // An empty name is accepted although it is no identifier, so an item may go unnamed.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("leading digit") << "1A" << false;
    QTest::newRow("space") << "A B" << false;
    QTest::newRow("dash") << "A-B" << false;
    QTest::newRow("quote") << "' OR '1'='1" << false;
    // Letters outside ASCII are refused even though Unicode counts them as letters; names must
    // keep to the ASCII identifier form.
    QTest::newRow("non-ASCII letter") << "檔案" << false;
    QTest::newRow("accented") << "Ä" << false;
}

void TestMenuTree::addChildItemChecksNames()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    TMenuItem root;
    int clicks = 0;
    QCOMPARE(AddChildItem(&root, name, "HINT", "Caption", 7, [&](TObject*) { ++clicks; }), accepted);
    // A refused name must leave the parent as it was, with no half-made child.
    QCOMPARE(root.Count(), accepted ? 1 : 0);
    if (accepted) {
        TMenuItem* item = root.Items(0);
        QCOMPARE(item->Name(), name);
        QCOMPARE(item->Caption(), QString("Caption"));
        QCOMPARE(item->Hint(), QString("HINT"));
        QCOMPARE(item->Tag(), 7);
        QCOMPARE(item->Parent(), &root);
        // The click must reach the very action handed to AddChildItem, exactly once.
        item->Click();
        QCOMPARE(clicks, 1);
    }
}

void TestMenuTree::findChildItemIsFirstExactMatch()
{
    // Enough children that the lookup goes through the index.
    TMenuItem root;
    for (int i = 0; i < 50; ++i)
        QVERIFY(AddChildItem(&root, QString("N%1").arg(i), QString(), QString::number(i), 0, nullptr));
    // Names need not be unique among siblings: the second N7 is accepted, and the lookup must go
    // on giving the older one, whose caption is "7".
    QVERIFY(AddChildItem(&root, "N7", QString(), "second N7", 0, nullptr));
    QCOMPARE(FindChildItem(&root, "N7")->Caption(), QString("7"));
    QCOMPARE(FindChildItem(&root, "n7"), nullptr); // case-sensitive
    // "N" begins the name of all fifty children and equals none, so a lookup by prefix would fail
    // here.
    QCOMPARE(FindChildItem(&root, "N"), nullptr);
    QCOMPARE(FindChildItem(nullptr, "N7"), nullptr);
    // Grandchildren are not direct children.
    QVERIFY(AddChildItem(root.Items(0), "DEEP", QString(), "deep", 0, nullptr));
    QCOMPARE(FindChildItem(&root, "DEEP"), nullptr);
    // Added after the index was built: still found, first still wins.
    QVERIFY(AddChildItem(&root, "LATE", QString(), "late", 0, nullptr));
    QVERIFY(AddChildItem(&root, "LATE", QString(), "later", 0, nullptr));
    QCOMPARE(FindChildItem(&root, "LATE")->Caption(), QString("late"));
    // Renamed after the index was built.
    root.Items(3)->SetName("RENAMED");
    // Items(3) was N3. The new name must lead to that same item, and the old name to nothing,
    // which an index left as it was before the renaming would get wrong.
    QCOMPARE(FindChildItem(&root, "RENAMED"), root.Items(3));
    QCOMPARE(FindChildItem(&root, "N3"), nullptr);
}

void TestMenuTree::clearFreesTheSubtree()
{
    // Reports its own destruction through a flag it does not own, so the flag must outlive it;
    // that is why gone is declared before root.
    struct Watch : TObject {
        bool* gone;
        explicit Watch(bool* g) : gone(g) {}
        ~Watch() override { *gone = true; }
    };
    bool gone = false;
    TMenuItem root;
    QVERIFY(AddChildItem(&root, "A", QString(), "a", 0, nullptr));
    auto watch = std::make_shared<Watch>(&gone);
    QVERIFY(AddChildItem(root.Items(0), "A_B", QString(), "b", 0, [watch](TObject*) {}));
    // Drops the test's own reference, so the action of the grandchild A_B is the last owner. The
    // flag then turns true only if Clear destroys the items below A too, and not just A.
    watch.reset();
    QVERIFY(!gone); // the click action still holds it
    root.Clear();
    QCOMPARE(root.Count(), 0);
    QVERIFY(gone);
}

void TestMenuTree::buildReportsEachRow_data()
{
    // Rows as "tree_id:tree_name"; each outcome as "kind", then "@directory"
    // for a skipped row or an ended build, "-name" for every item whose click
    // the row removed, and ">message" for a message shown.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("outcomes");
    QTest::newRow("entry on the bar") << QStringList{"FNEW:n"} << QStringList{"inserted"};
    QTest::newRow("two entries below one directory")
        << QStringList{"A_B:b", "A_C:c"} << QStringList{"inserted", "inserted"};
    // The second row finds A_B in place and takes its click away, which is why the item's name
    // follows the kind.
    QTest::newRow("the same entry twice")
        << QStringList{"A_B:b", "A_B:b"} << QStringList{"inserted", "found-again-A_B"};
    // A_B starts as a clickable entry. When the next row needs it as a directory it stays in the
    // tree but loses its click.
    QTest::newRow("entry that becomes a directory")
        << QStringList{"A_B:b", "A_B_C:c"} << QStringList{"inserted", "inserted-A_B"};
    // A_B was made as a directory and had no click to lose, so no name is appended.
    QTest::newRow("directory found as an entry")
        << QStringList{"A_B_C:c", "A_B:b"} << QStringList{"inserted", "found-again"};
    // E has an empty caption and A_E has none at all; the lookup gives an empty text for both. The
    // second row gets past A, which has a caption, and stops at A_E.
    QTest::newRow("directory without a caption")
        << QStringList{"E_B:b", "A_E_B:b"} << QStringList{"skipped@E", "skipped@A_E"};
    QTest::newRow("entry name no identifier, the build goes on")
        << QStringList{"1A:x", "FNEW:n"} << QStringList{"item-refused>細項 1A ->x 無法插入", "inserted"};
    // 1A does have a caption, so the row fails on the name alone. The third row gets no outcome
    // because nothing is inserted after the build has ended.
    QTest::newRow("directory name no identifier ends the build")
        << QStringList{"FNEW:n", "1A_B:x", "A_B:b"}
        << QStringList{"inserted", "build-ended@1A>目錄 1A ->x 無法插入"};
}

void TestMenuTree::buildReportsEachRow()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, outcomes);
    const QHash<QString, QString> captions{{"A", "a"}, {"A_B", "ab"}, {"1A", "one"}, {"E", ""}};
    QStringList shown;
    // The builder reaches the outside through these functions alone: one gives a directory's
    // caption, one shows a message, one is the click action.
    MenuBuilder builder({
        [&](const QString& id) { return captions.value(id); },
        [&](const QString& text) { shown << text; },
        [](TObject*) {},
    });
    TMenuItem root;
    QStringList got;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QStringList parts = rows[i].split(':');
        const RowOutcome outcome = builder.InsertMenuPath(&root, {parts[0], parts[1], "F", "1"}, 0);
        // The kind's number picks the text, so this list must follow the order of
        // RowOutcome::Kind.
        static const char* const kinds[] = {"inserted", "found-again", "skipped", "item-refused", "build-ended"};
        QString text = kinds[int(outcome.kind)];
        if (!outcome.directory.isEmpty())
            text += '@' + outcome.directory;
        for (const TMenuItem* item : outcome.disarmed)
            text += '-' + item->Name();
        if (!outcome.message.isEmpty())
            text += '>' + outcome.message;
        got << text;
        if (outcome.kind == RowOutcome::Kind::Inserted || outcome.kind == RowOutcome::Kind::FoundAgain) {
            QVERIFY(outcome.entry);
            QCOMPARE(outcome.entry->Name(), parts[0]);
            // An entry just inserted has a click and one found again has none. This has to be
            // checked inside the loop, since a later row may take the click away from an entry
            // that had it.
            QVERIFY(!outcome.entry->OnClick() == (outcome.kind == RowOutcome::Kind::FoundAgain));
        }
        if (outcome.kind == RowOutcome::Kind::BuildEnded)
            break;
    }
    QCOMPARE(got, outcomes);
    // The messages shown are the ones reported, in order.
    QStringList reported;
    // A message may hold a ">" of its own, as in "1A ->x". Taking the part from the first ">" to
    // the end keeps the message whole.
    for (const QString& outcome : got)
        if (outcome.contains('>'))
            reported << outcome.section('>', 1);
    QCOMPARE(shown, reported);
}

// A build for a menu that is only drawn keeps the outcomes of the rows that
// showed something or were dropped, and counts and tells the rest as a build
// that keeps every row does.
void TestMenuTree::drawnMenuKeepsRowsWorthTelling()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, outcomes);
    const QHash<QString, QString> captions{{"A", "a"}, {"A_B", "ab"}, {"1A", "one"}, {"E", ""}};
    QList<MenuRow> menuRows;
    for (const QString& row : std::as_const(rows))
        menuRows.append({row.section(':', 0, 0), row.section(':', 1), "F", "1"});
    // Both builds read the same rows with the same captions and differ in the last setting alone,
    // so a difference between the results comes from that setting.
    auto build = [&](bool everyRow, TMenuItem& root) {
        MenuBuilder builder({[&](const QString& id) { return captions.value(id); }, {}, [](TObject*) {}, everyRow});
        return builder.BuildRows(&root, menuRows);
    };
    // Each build needs a root of its own; on a shared one the second build would find the first
    // one's items again instead of inserting them.
    TMenuItem everyRoot, drawnRoot;
    const BuildOutcome every = build(true, everyRoot);
    const BuildOutcome drawn = build(false, drawnRoot);

    QCOMPARE(every.rows.size(), qsizetype(every.rowsRead));
    QStringList kept;
    for (const RowOutcome& outcome : drawn.rows) {
        static const char* const kinds[] = {"inserted", "found-again", "skipped", "item-refused", "build-ended"};
        QString text = kinds[int(outcome.kind)];
        if (!outcome.directory.isEmpty())
            text += '@' + outcome.directory;
        // Names of items that lost their click are not appended here: in the table they occur only
        // with inserted and found-again rows, which this build does not keep.
        if (!outcome.message.isEmpty())
            text += '>' + outcome.message;
        kept << text;
    }
    QStringList worthTelling;
    for (const QString& outcome : std::as_const(outcomes))
        if (!outcome.startsWith("inserted") && !outcome.startsWith("found-again"))
            worthTelling << outcome;
    QCOMPARE(kept, worthTelling);
    QCOMPARE(drawn.rowsRead, every.rowsRead);
    QCOMPARE(drawn.rowsLeft, every.rowsLeft);
    // Rows after an ended build count as left, so both numbers still add up to the rows given,
    // three in the row set that ends at 1A_B.
    QCOMPARE(drawn.rowsRead + drawn.rowsLeft, int(menuRows.size()));
    QCOMPARE(drawn.Complete(), every.Complete());
    QCOMPARE(drawn.Messages(), every.Messages());
    QCOMPARE(drawnRoot.Count(), everyRoot.Count());
}

QTEST_APPLESS_MAIN(TestMenuTree)
#include "test_menutree.moc"
