#include "launchcheck.h"

#include "dataerror.h"
#include "exceptions.h"
#include "functiontables.h"
#include "menusession.h"

namespace {

// A server with no trail at all (no audit functions, or none the desks may
// run) says so by the kind of its refusal; any other failure is a failure.
bool noTrailOnServer(const EDataError& failure)
{
    return failure.UndefinedFunction() || failure.UndefinedSchema() || failure.PermissionDenied();
}

} // namespace

LaunchCheck CheckLaunch(MenuSession& menus, TrailRecorder* trail, const QString& user, const QString& funcId,
                        bool screenFound, QString& permission)
{
    LaunchCheck check;
    if (trail && trail->TakesChecks()) {
        check.startSent = true;
        const QVariantList rightValues = PermissionValues(user, funcId);
        try {
            if (const std::optional<TrailRecorder::CheckedStart> checked = trail->CheckRightRecordingStart(
                    CheckedStartSql(menus.PermissionSql()), rightValues, funcId, screenFound)) {
                // A start the server would not record (a person past what
                // they may append) opens no screen either: the right is not
                // held, as when the check itself fails.
                check.found = checked->found && checked->recorded;
                check.startRecorded = checked->recorded;
                permission = check.found ? checked->permission : QString();
                return check;
            }
        } catch (const EDataError& failure) {
            if (!noTrailOnServer(failure)) {
                // A lost connection, a server gone or any other failure: the
                // right could not be read with its start, so it is not held,
                // as a failed right check is, and no screen opens without its
                // start recorded. The next click has a fresh connection.
                permission.clear();
                return check;
            }
            // A server with no trail: the right is read alone.
        } catch (const Exception&) {
            // The source could not say what it is: the check alone says so.
        }
    }
    check.found = menus.ReadPermission(user, funcId, permission);
    return check;
}
