"""Signs in, reads the whole menu and presses entries of the real dynform,
with nothing but what the accessibility bus offers a screen reader: names,
roles, states, text and actions. run.sh sets up the world it runs in.

The tables are tree.txt and userfunc.txt beside this file; MENU below is what
JOHN must get from them.
"""
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402
from Xlib import X, XK, display as xdisplay, protocol  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

USER = os.environ["DYNFORM_CHECK_USER"]
PASSWORD = os.environ["DYNFORM_CHECK_PASSWORD"]
MAIN_TITLE = USER + "的動態表單 (Demo by Dravonel)"
NO_SCREEN = "找不到此功能畫面"
REFUSED = "您無權限使用此功能,請按確定離開!"
FIND_TITLE = "尋找功能"
CHANGE_TITLE = "變更密碼"
NEW_PASSWORD = "Violet-Otter-42"  # passwd gave an initial password: it is changed first
CANNOT_START = "無法開啟"

# JOHN's menu as a screen reader reads it: "&" marks taken out, one level of
# indent per submenu, "-" for a separator. 說明(&H) is absent: no right to HELP.
# 舊版月報 starts nothing: JOHN's right to it is there twice.
MENU = """\
檔案(F)
  開新檔案
  -
  權限檢視
報表(R)
  月報
    銷售月報
    月報檢視
    舊版月報
工具(T)
  系統
    進階
      新增文件
"""
# With the example screen module installed (run.sh --with-orders), JOHN may
# also WRITE through the module's screen 訂單, which lists the tree's rows.
ORDERS = os.environ.get("DYNFORM_CHECK_ORDERS_ROWS")
if ORDERS:
    MENU += "訂單\n"

WAIT = 10.0  # seconds for anything on screen to appear or go
# Seconds for the program to end once told to: longer where a sanitized build
# checks its heap on the way out.
EXIT_WAIT = float(os.environ.get("DYNFORM_CHECK_EXIT_WAIT", WAIT))


class Failure(Exception):
    pass


def step(text):
    print(f"[{time.monotonic() - START:5.1f}s] {text}", flush=True)


def wait_for(what, probe, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = probe()
        except GLib.Error:
            found = None  # an object that went away while it was being read
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"no {what} after {timeout:.0f}s")
        time.sleep(0.1)


def children(acc):
    """The children as they are now; one that goes meanwhile is left out."""
    acc.clearCache()
    found = (acc.getChildAtIndex(i) for i in range(acc.childCount))
    return [child for child in found if child is not None]


def descendants(acc):
    for child in children(acc):
        yield child
        yield from descendants(child)


def find(acc, role, name):
    """The first object below acc with this role and name, or None."""
    for obj in descendants(acc):
        if obj.getRoleName() == role and obj.name == name:
            return obj
    return None


def window(app, role, name):
    """A top-level window of the application, or None."""
    for obj in children(app):
        if obj.getRoleName() == role and obj.name == name:
            return obj
    return None


def press(obj):
    """Runs the object's press action, as a screen reader's activate does."""
    action = obj.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        raise Failure(f"{obj.getRoleName()} {obj.name!r} offers no press action, only {names}")
    try:
        done = action.doAction(names.index("Press"))
    except GLib.Error as e:
        # The press ran, but its reply was held: the program ran what the
        # press started before answering.
        raise Failure(f"pressing {obj.name!r} got no answer: {e.message}") from None
    if not done:
        raise Failure(f"{obj.getRoleName()} {obj.name!r} refused to be pressed")


def has_state(obj, state):
    obj.clearCache()
    return obj.getState().contains(state)


def read_menu(item, depth=0):
    """The menu below item as lines, read without opening anything."""
    lines = []
    for child in children(item):
        role = child.getRoleName()
        if role == "separator":
            lines.append("  " * depth + "-")
            continue
        if role != "menu item":
            raise Failure(f"unexpected {role} {child.name!r} in the menu")
        lines.append("  " * depth + child.name)
        for sub in children(child):
            if sub.getRoleName() != "popup menu":
                raise Failure(f"unexpected {sub.getRoleName()} under {child.name!r}")
            if has_state(sub, pyatspi.STATE_SHOWING):
                raise Failure(f"the submenu of {child.name!r} is open")
            lines += read_menu(sub, depth + 1)
    return lines


def menu_entry(menubar, caption):
    entry = find(menubar, "menu item", caption)
    if entry is None:
        raise Failure(f"no menu entry {caption!r}")
    return entry


def answer_box(app, text):
    """Waits for the message box that says text, then presses its OK (確定:
    Qt's own texts are in Traditional Chinese too)."""
    box = wait_for(f"message box saying {text!r}",
                   lambda: next((w for w in children(app) if w.getRoleName() == "alert"
                                 and find(w, "label", text)), None))
    press(wait_for("確定 button", lambda: find(box, "push button", "確定")))
    wait_for("message box to close", lambda: not any(w.getRoleName() == "alert" for w in children(app)))


def x_window(dpy, pid, title):
    """The program's X window with this title."""
    pid_atom = dpy.intern_atom("_NET_WM_PID")
    name_atom = dpy.intern_atom("_NET_WM_NAME")
    utf8 = dpy.intern_atom("UTF8_STRING")

    def windows(win):
        yield win
        for child in win.query_tree().children:
            yield from windows(child)

    for win in windows(dpy.screen().root):
        owner = win.get_full_property(pid_atom, X.AnyPropertyType)
        name = win.get_full_property(name_atom, utf8)
        if owner and owner.value[0] == pid and name and name.value.decode() == title:
            return win
    raise Failure(f"no X window titled {title!r}")


def close_window(pid, title):
    """Asks the window to close the way a window manager's close button does:
    the program gets WM_DELETE_WINDOW. Nothing on the accessibility bus
    closes a window."""
    dpy = xdisplay.Display()
    try:
        protocols = dpy.intern_atom("WM_PROTOCOLS")
        delete = dpy.intern_atom("WM_DELETE_WINDOW")
        win = x_window(dpy, pid, title)
        win.send_event(protocol.event.ClientMessage(
            window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
        # A round trip, not a flush: the server may drop what a client
        # sent just before it hung up.
        dpy.sync()
    finally:
        dpy.close()


def focus_window(pid, title):
    """Gives the window the keyboard, as a window manager does when the user
    clicks it (there is none on this display)."""
    dpy = xdisplay.Display()
    try:
        x_window(dpy, pid, title).set_input_focus(X.RevertToParent, X.CurrentTime)
        dpy.sync()
    finally:
        dpy.close()


def keyboard(*chords):
    """Presses keys on the X display, as a person at the keyboard does: each
    chord is a list of key names held down together ("Control_L", "f")."""
    dpy = xdisplay.Display()
    try:
        for chord in chords:
            codes = [dpy.keysym_to_keycode(XK.string_to_keysym(name)) for name in chord]
            if 0 in codes:
                raise Failure(f"the X display has no key for {chord}")
            for code in codes:
                xtest.fake_input(dpy, X.KeyPress, code)
            for code in reversed(codes):
                xtest.fake_input(dpy, X.KeyRelease, code)
        dpy.sync()
    finally:
        dpy.close()


def type_keys(text):
    keyboard(*[[c] for c in text])


def open_find(pid, app, main):
    """Ctrl+F on the main window; yields the find dialog, its text field and
    its list."""
    if not has_state(main, pyatspi.STATE_ACTIVE):
        focus_window(pid, MAIN_TITLE)
    wait_for("the main window to be active", lambda: has_state(main, pyatspi.STATE_ACTIVE))
    keyboard(["Control_L", "f"])
    dialog = wait_for(f"dialog {FIND_TITLE!r}",
                      lambda: next((w for w in children(app) if w.getRoleName() == "dialog"
                                    and w.name == FIND_TITLE and has_state(w, pyatspi.STATE_SHOWING)), None))
    text = wait_for("the find text field", lambda: find(dialog, "text", "功能名稱或代號"))
    found = wait_for("the list of matches", lambda: find(dialog, "list", "符合的功能"))
    wait_for("the find text field to have the focus", lambda: has_state(text, pyatspi.STATE_FOCUSED))
    return dialog, text, found


def list_rows(found):
    """The find list as read: (path, whether it can be started). A row that
    cannot be cannot be selected either, and says so in its description."""
    rows = []
    for item in children(found):
        if item.getRoleName() != "list item":
            raise Failure(f"unexpected {item.getRoleName()} {item.name!r} in the find list")
        startable = has_state(item, pyatspi.STATE_SELECTABLE)
        if startable == item.description.startswith(CANNOT_START):
            raise Failure(f"the row {item.name!r} reads {item.description!r}, selectable: {startable}")
        rows.append((item.name, startable))
    return rows


def listed(found, expected):
    """Waits until the find list reads expected."""
    try:
        wait_for(f"list {expected}", lambda: list_rows(found) == expected, timeout=3)
    except Failure:
        raise Failure(f"the find list reads {list_rows(found)} instead of {expected}") from None


def set_text(field, value):
    """Replaces a text field's text, as a screen reader's editing does."""
    editable = field.queryEditableText()
    editable.deleteText(0, field.queryText().characterCount)
    editable.insertText(0, value, len(value))


def remove_right(path, row):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if row not in lines:
        raise Failure(f"{path} has no row {row!r}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(line for line in lines if line != row) + "\n")


def check(proc):
    desktop = pyatspi.Registry.getDesktop(0)
    app = wait_for("dynform on the accessibility bus",
                   lambda: next((a for a in children(desktop) if a.get_process_id() == proc.pid), None))
    # Nothing here is allowed to hold a reply for long: a press that does
    # is a fault of the program, and must fail rather than wait.
    Atspi.set_timeout(3000, 10000)

    step("sign in")
    signin = wait_for("sign-in window", lambda: window(app, "frame", "登入系統"))
    user = find(signin, "text", "帳號")
    password = find(signin, "password text", "密碼")
    if not user or not password:
        raise Failure("the sign-in fields have no accessible names 帳號 and 密碼")
    user.queryEditableText().insertText(0, USER.lower(), len(USER))
    typed = user.queryText().getText(0, -1)
    if typed != USER:
        raise Failure(f"the user name reads {typed!r} after typing {USER.lower()!r}, not {USER!r}")
    password.queryEditableText().insertText(0, PASSWORD, len(PASSWORD))
    if PASSWORD in password.queryText().getText(0, -1):
        raise Failure("the password field gives its text away")
    press(find(signin, "push button", "確定"))

    step("change the administrator's initial password before the menu")
    change = wait_for("the dialog 變更密碼", lambda: window(app, "frame", CHANGE_TITLE))
    if window(app, "frame", MAIN_TITLE):
        raise Failure("the main window came up with an initial password")
    fields = {name: find(change, "password text", name) for name in ("目前密碼", "新密碼", "確認新密碼")}
    if not all(fields.values()) or find(change, "text", "帳號") is None:
        raise Failure(f"the change dialog's fields are not all named: {fields}")
    if find(change, "text", "帳號").queryText().getText(0, -1) != USER:
        raise Failure("the change dialog does not name the user who signed in")
    set_text(fields["新密碼"], NEW_PASSWORD)
    set_text(fields["確認新密碼"], NEW_PASSWORD)
    press(find(change, "push button", "確定"))
    answer_box(app, "密碼已變更。")

    main = wait_for(f"main window {MAIN_TITLE!r}", lambda: window(app, "frame", MAIN_TITLE))
    if has_state(signin, pyatspi.STATE_SENSITIVE):
        raise Failure("the sign-in window stays usable under the modal main window")

    step("read the whole menu")
    menubar = wait_for("menu bar", lambda: next((c for c in children(main) if c.getRoleName() == "menu bar"),
                                                None))
    got = "".join(line + "\n" for line in read_menu(menubar))
    if got != MENU:
        raise Failure("the menu reads\n" + got + "instead of\n" + MENU)

    step("find an entry by typing on the keyboard, and start it with Enter")
    dialog, text, found = open_find(proc.pid, app, main)
    type_keys("rsales")
    listed(found, [("報表(R) > 月報 > 銷售月報", True)])
    keyboard(["Return"])
    answer_box(app, NO_SCREEN)  # the same message as from the menu
    wait_for("the find dialog to step aside", lambda: not has_state(dialog, pyatspi.STATE_SHOWING))

    step("find entries by editing the text over the bus, and press 開啟")
    dialog, text, found = open_find(proc.pid, app, main)
    if text.queryText().getText(0, -1) != "rsales":
        raise Failure("the find dialog forgot its text")
    set_text(text, "月報")
    listed(found, [("報表(R) > 月報 > 銷售月報", True), ("報表(R) > 月報 > 月報檢視", True),
                   ("報表(R) > 月報 > 舊版月報", False)])
    set_text(text, "舊版")
    listed(found, [("報表(R) > 月報 > 舊版月報", False)])
    open_button = find(dialog, "push button", "開啟")
    if has_state(open_button, pyatspi.STATE_SENSITIVE):
        raise Failure("開啟 can be pressed for an entry that starts nothing")
    set_text(text, "說明")  # no right to HELP: not in the menu, not in the list
    listed(found, [])
    set_text(text, "開新")
    listed(found, [("檔案(F) > 開新檔案", True)])
    press(open_button)
    screen = wait_for("screen window 開新檔案", lambda: window(app, "frame", "開新檔案"))
    if not find(screen, "label", "開新檔案"):
        raise Failure("the 開新檔案 window does not show the FNEW screen's label")

    step("open a screen from a submenu never opened")
    press(menu_entry(menubar, "新增文件"))
    screen = wait_for("screen window 新增文件", lambda: window(app, "frame", "新增文件"))
    if not find(screen, "label", "開新檔案"):
        raise Failure("the 新增文件 window does not show the FNEW screen's label 開新檔案")

    if ORDERS:
        step("open the screen of an installed module: its rows show, WRITE lets it save")
        press(menu_entry(menubar, "訂單"))
        screen = wait_for("screen window 訂單", lambda: window(app, "frame", "訂單"))
        table = wait_for("the rows of 訂單", lambda: next((d for d in descendants(screen)
                                                          if d.getRoleName() == "table"), None))
        rows = table.queryTable().nRows
        if str(rows) != ORDERS or not find(screen, "label", f"{ORDERS} 筆"):
            raise Failure(f"訂單 lists {rows} rows, not the tree's {ORDERS}")
        save = find(screen, "push button", "儲存")
        if not save or not has_state(save, pyatspi.STATE_SENSITIVE):
            raise Failure("訂單 does not let JOHN, who has WRITE, save")

    step("an entry without a screen")
    press(menu_entry(menubar, "銷售月報"))
    answer_box(app, NO_SCREEN)

    step("an entry whose right was taken away")
    remove_right(os.environ["DYNFORM_CHECK_RIGHTS"], f"{USER},PVIEW,WRITE")
    press(menu_entry(menubar, "權限檢視"))
    answer_box(app, REFUSED)
    if window(app, "frame", "權限檢視"):
        raise Failure("a refused entry opened its screen all the same")

    step("close the main window, then leave")
    close_window(proc.pid, MAIN_TITLE)
    wait_for("main window to close", lambda: not window(app, "frame", MAIN_TITLE))
    wait_for("sign-in window usable again", lambda: has_state(signin, pyatspi.STATE_SENSITIVE))
    press(find(signin, "push button", "離開"))
    try:
        code = proc.wait(timeout=EXIT_WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("dynform still runs after 離開") from None
    if code != 0:
        raise Failure(f"dynform exited with status {code}")


def out_of_time(*_):
    raise Failure("the check ran out of time")


def main():
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(60)
    log = open(os.environ["DYNFORM_CHECK_LOG"], "w")
    proc = subprocess.Popen([os.environ["DYNFORM_BINARY"]], stdout=log, stderr=subprocess.STDOUT)
    try:
        check(proc)
    except (Failure, GLib.Error) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
        with open(os.environ["DYNFORM_CHECK_LOG"], encoding="utf-8", errors="replace") as f:
            output = f.read().strip()
        if output:
            print("dynform said:\n" + output, file=sys.stderr)
    print("PASS: signed in, read the menu and ran its entries over the accessibility bus")
    return 0


START = time.monotonic()
if __name__ == "__main__":
    sys.exit(main())
