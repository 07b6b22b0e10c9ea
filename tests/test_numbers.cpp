// The numbers the desk and the server both keep, each with one home on the
// desk's side (a constant of its header) and its copies on the server's (the
// SQL files setup.sh applies, the server module's source) and in the public
// header's words: each copy, read from the source tree, says the constant's
// value. A number changed on one side only fails here.
#include "auditevent.h"
#include "desksettings.h"
#include "signinholds.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

class TestNumbers : public QObject {
    Q_OBJECT
private slots:
    void serverSaysTheDesksNumber_data();
    void serverSaysTheDesksNumber();
};

void TestNumbers::serverSaysTheDesksNumber_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("pattern"); // its one group is the number
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<int>("copies");

    const qint64 firstHoldMs = SignInHolds::kFirstHoldSeconds * 1000;
    QTest::newRow("the first hold, in the module")
        << "postgres/guard/dynform_guard.c" << R"(#define FIRST_HOLD_MS (\d+)\b)" << firstHoldMs << 1;
    QTest::newRow("the failure that first holds, in the module")
        << "postgres/guard/dynform_guard.c" << R"(#define HOLD_FROM (\d+)\b)"
        << qint64(SignInHolds::kFirstHeldFailure) << 1;
    QTest::newRow("the failure that disables, in the module")
        << "postgres/guard/dynform_guard.c" << R"(#define DISABLE_AT (\d+)\b)"
        << qint64(SignInHolds::kDisablingFailures) << 1;
    QTest::newRow("a person's statement_timeout")
        << "postgres/people.sql" << R"(SET statement_timeout = %L', p_person, '(\d+)s')"
        << qint64(DeskSettings::kStatementTimeout.fallback) << 1;
    QTest::newRow("an initial password's days")
        << "postgres/people.sql" << R"(p_initial THEN \(now\(\) \+ interval '(\d+) days'\))"
        << qint64(DeskSettings::kInitialDays.fallback) << 1;
    QTest::newRow("the detail the trail keeps")
        << "postgres/audit.sql" << R"(left\(p_detail, (\d+)\))" << qint64(kMaxEventDetail) << 1;
    QTest::newRow("the detail a screen's event may have")
        << "postgres/people.sql" << R"(length\(p_detail\) > (\d+) )" << qint64(kMaxEventDetail) << 1;
    QTest::newRow("the detail, in people.sql's words")
        << "postgres/people.sql" << R"(says happened, at most (\d+) characters)" << qint64(kMaxEventDetail) << 1;
    QTest::newRow("the detail, in the module interface's words")
        << "include/dynform/screenmodule.h" << R"(at most (\d+) characters)" << qint64(kMaxEventDetail) << 1;
}

void TestNumbers::serverSaysTheDesksNumber()
{
    QFETCH(QString, file);
    QFETCH(QString, pattern);
    QFETCH(qint64, expected);
    QFETCH(int, copies);
    QFile source(QStringLiteral(DYNFORM_SOURCE_DIR "/") + file);
    QVERIFY2(source.open(QIODevice::ReadOnly), qPrintable(file));
    // Comments wrap: a number's words may run over a line's end.
    const QString text = QString::fromUtf8(source.readAll()).replace(QRegularExpression(R"(\n\s*(--|//|\*)?\s*)"), " ");
    const QRegularExpression copy(pattern);
    QVERIFY(copy.isValid());
    QStringList found;
    for (auto match = copy.globalMatch(text); match.hasNext();)
        found << match.next().captured(1);
    // Each copy once: a second would be a home this test does not hold.
    QVERIFY2(found.size() == copies, qPrintable(file + QStringLiteral(": ") + pattern + QStringLiteral(" found ")
                                                + QString::number(found.size()) + QStringLiteral(" times")));
    QCOMPARE(found.first().toLongLong(), expected);
}

QTEST_APPLESS_MAIN(TestNumbers)
#include "test_numbers.moc"
