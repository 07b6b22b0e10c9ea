/*
 * Turns a screen class into a form: the overload taking a name looks the class up and hands it to
 * the other, whose single catch handles every failure.
 */
#include "DravonelVCL.h"

#include "Menu_.h"
#include "application.h"
#include "classregistry.h"
#include "dialogs.h"
#include "exceptions.h"
#include "form.h"

TForm* CreateFunctionForm(const QString& className, const QString& caption, const QString& hintText, int tag)
{
    // The hint text doubles as the launch's function identifier.
    return CreateFunctionForm(GetClass(className), caption, hintText, tag, SignInLaunch(hintText, caption));
}

TForm* CreateFunctionForm(const TFormClass* screenClass, const QString& caption, const QString& hintText, int tag,
                          const TLaunch& launch)
{
    try {
        if (!screenClass)
            throw Exception(QStringLiteral("Class not found"));
        if (!Application)
            throw Exception(QStringLiteral("No application object"));
        TForm* form = Application->CreateForm(*screenClass, launch);
        // Set only after construction, so until then the screen knows its caption only through
        // launch.
        if (tag != 0)
            form->SetTag(tag);
        if (!caption.isEmpty())
            form->SetCaption(caption);
        if (!hintText.isEmpty())
            form->SetHint(hintText);
        return form;
    } catch (...) {
        // The exception's own text is dropped here; TForm1::OpenFunction records the nullptr as
        // NotFound.
        ShowMessage(QStringLiteral("找不到此功能畫面"));
        return nullptr;
    }
}
