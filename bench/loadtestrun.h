#pragma once
// One load-test run: a lone desk measured first, then many desks at once.
#include <QByteArray>
#include <QString>

struct RunOptions {
    QString label;
    int desks = 100;
    int users = 0;          // users in the tables; 0: as many as desks
    double rate = 20;       // sign-ins arriving per second
    double think = 10;      // mean seconds between a desk's clicks
    double duration = 60;   // seconds of clicking after the last sign-in
    int workers = 32;       // threads the desks are spread over
    QString monitorDsn;     // a DSN straight to the server, for pg_stat_activity
    double reloadEvery = 0; // seconds between reloads; 0: none
    QString reloadCommand;  // run with "a" or "b": loads that version
    int stepUp = 0;         // phases, each halving the think time
    double phase = 30;      // seconds per phase
    bool loneOnly = false;
    bool noTrail = false;   // starts not recorded, to compare a run with the trail against one without
    QString passwordFile;   // every user's password; unset: no password check
    double killAt = 0;      // seconds into the run the kill command runs
    QString killCommand;    // kills the primary (a failover run); unset: none
};

// The password of the load test's users, read from the first line of path
// (a throwaway the run script makes). Empty, with why, when unusable.
QByteArray ReadLoadPassword(const QString& path, QString& why);

int RunLoadTest(const RunOptions& options);

// Every load-test user has the same password (`dynform-loadtest
// credentials`), each a login of the server of their own.
struct LoadPassword {
    QByteArray password;
};

// The data side of one desk's sign-in, exactly as the run makes it, for a
// user of any tables (password: null for no password check). Yields "" when the
// desk signed in, or why it did not. For a test that holds the statements
// it sends against the program's own.
QString SignInAsDesk(const QString& user, const QString& dsn, const LoadPassword* password);
