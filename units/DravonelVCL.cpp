/*
 * Makes a form from a registered screen class and gives it its tag, caption and hint. While
 * CreateForm runs, the caption and hint are also readable through LaunchInProgress(), because the
 * form's own properties are set only afterwards.
 */
#include "DravonelVCL.h"

#include "application.h"
#include "classregistry.h"
#include "dialogs.h"
#include "exceptions.h"
#include "form.h"

#include <QScopeGuard>
#include <utility>

namespace {
FunctionLaunch inProgress;
} // namespace

const FunctionLaunch& LaunchInProgress()
{
    return inProgress;
}

TForm* CreateFunctionForm(const QString& className, const QString& caption, const QString& hintText, int tag)
{
    return CreateFunctionForm(GetClass(className), caption, hintText, tag);
}

TForm* CreateFunctionForm(const TFormClass* screenClass, const QString& caption, const QString& hintText, int tag)
{
    try {
        if (!screenClass)
            throw Exception(QStringLiteral("Class not found"));
        if (!Application)
            throw Exception(QStringLiteral("No application object"));
        // A screen made inside another's creation sees its own launch, and
        // the outer one's again afterwards.
        const FunctionLaunch outer = std::exchange(inProgress, {caption, hintText});
        // Runs on a throw as well as on return, so a failed launch leaves no stale caption or
        // hint.
        const auto restore = qScopeGuard([&] { inProgress = outer; });
        TForm* form = Application->CreateForm(*screenClass);
        // OpenFunction passes 0, which keeps whatever tag the screen gave itself.
        if (tag != 0)
            form->SetTag(tag);
        if (!caption.isEmpty())
            form->SetCaption(caption);
        if (!hintText.isEmpty())
            form->SetHint(hintText);
        return form;
    } catch (...) {
        ShowMessage(QStringLiteral("找不到此功能畫面"));
        return nullptr;
    }
}
