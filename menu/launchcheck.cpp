#include "launchcheck.h"

#include "exceptions.h"
#include "functiontables.h"
#include "menusession.h"

LaunchCheck CheckLaunch(MenuSession& menus, TrailRecorder* trail, const QString& user, const QString& funcId,
                        bool screenFound, QString& permission)
{
    LaunchCheck check;
    if (trail && trail->OnServer()) {
        check.startSent = true;
        std::optional<TrailRecorder::CheckedStart> checked;
        try {
            checked = trail->CheckRightRecordingStart(menus.PermissionSql(), PermissionValues(user, funcId), funcId,
                                                      screenFound);
        } catch (const Exception&) {
            // The source could not say what it is: the check alone says so.
        }
        if (checked) {
            check.found = checked->found;
            check.startRecorded = checked->recorded;
            permission = checked->permission;
            return check;
        }
    }
    check.found = menus.ReadPermission(user, funcId, permission);
    return check;
}
