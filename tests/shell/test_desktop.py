"""The desktop program under Xvfb with a real tray host: tray icon, menu,
double-click, About box, main window, single instance, stop signals, and the
operator override of the admission rule."""
import os
import signal
import socket
import subprocess
import time

import pytest
from Xlib import X

from conftest import BOM, HTTP_PORT, Service, port_open
from desktop import BUILD_DIR, Desktop, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


def desktop_env(desktop):
    # Qt and the X libraries keep caches for the life of the process; the
    # sanitizer build reports only what the program itself leaks.
    return desktop.env({"LSAN_OPTIONS": f"suppressions={HERE}/desktop.supp:print_suppressions=0", "TZ": "UTC"})


@pytest.fixture
def desktop():
    d = Desktop(tray=True)
    yield d
    d.close()


@pytest.fixture
def bare_desktop():
    d = Desktop(tray=False)
    yield d
    d.close()


class Program(Service):
    """sealdesk started without --headless on a desktop."""

    def __init__(self, folder, desktop):
        super().__init__(folder, env=desktop_env(desktop), args=())
        self.desktop = desktop

    def quit_status(self, timeout=20):
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.read_output()


@pytest.fixture
def programs():
    started = []
    yield started
    for program in started:
        if program.process and program.process.poll() is None:
            program.process.kill()
            program.process.wait()


def start_program(program_folder, desktop, programs):
    program = Program(program_folder, desktop)
    programs.append(program)
    return program.start()


def echo(program, value="abc"):
    return program.call("/echo", {"value": value}).endswith(value.encode())


def stays_closed(port, seconds=1.5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if port_open(port):
            return False
        time.sleep(0.1)
    return True


def open_menu(desktop):
    icon = desktop.tray_icon()
    desktop.move(*desktop.centre(icon))
    desktop.xdotool("click", 3)
    menu = wait_until(desktop.popup_menus, 5)
    assert menu, "the tray menu did not open"
    time.sleep(0.2)
    return menu[0]


def choose(desktop, position):
    """Picks the menu item at `position` among Start, Stop, About, Quit."""
    desktop.xdotool("key", *(["Down"] * (position + 1)), "Return")


def double_click_icon(desktop):
    desktop.move(*desktop.centre(desktop.tray_icon()))
    desktop.xdotool("click", "--repeat", 2, "--delay", 80, 1)


def test_tray_icon_menu_default_item_about_and_quit(program_folder, desktop, programs):
    program = start_program(program_folder, desktop, programs)
    icon = wait_until(desktop.tray_icon, 10)
    assert icon is not None, "no icon in the tray"
    assert desktop.find_window("SealDesk") is None, "the main window should be hidden"
    assert echo(program)
    desktop.screenshot("tray-balloon")

    # Hovering shows the tooltip (a tooltip window besides the balloon).
    shown = desktop.tooltips()
    desktop.move(*desktop.centre(icon))
    assert wait_until(lambda: desktop.tooltips() - shown, 5), "no tooltip"
    desktop.screenshot("tray-tooltip")

    open_menu(desktop)
    desktop.screenshot("tray-menu")
    choose(desktop, 1)  # Stop
    assert wait_until(lambda: not port_open(HTTP_PORT), 10), "Stop left the service running"

    open_menu(desktop)
    desktop.screenshot("tray-menu-after-stop")  # "Stop" in bold
    desktop.xdotool("key", "Escape")
    assert wait_until(lambda: not desktop.popup_menus(), 5)

    # The default is now Stop: a double-click stops again, which starts nothing.
    double_click_icon(desktop)
    assert stays_closed(HTTP_PORT)

    open_menu(desktop)
    choose(desktop, 0)  # Start
    assert wait_until(lambda: port_open(HTTP_PORT), 10), "Start did not start the service"
    assert echo(program, "again")

    # A stop signal stops the service and nothing else.
    program.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(HTTP_PORT), 10)
    time.sleep(0.3)
    assert program.process.poll() is None, "a stop signal ended the desktop program"
    assert desktop.tray_icon() is not None

    # The default item is Start again (it was the last command): a
    # double-click starts the service.
    double_click_icon(desktop)
    assert wait_until(lambda: port_open(HTTP_PORT), 10), "double-click did not run Start"
    assert echo(program)

    # Start on a running service changes nothing: the page keeps its session.
    session = program.call("/getSession")[3:].decode()
    double_click_icon(desktop)
    time.sleep(1)
    assert program.call("/configOCSP", {"isOCSP": "0", "sessionID": session}) == BOM + b"0"

    # A tray host that restarts gets the icon back, without a new balloon.
    balloons = desktop.tooltips()
    desktop.restart_tray()
    assert wait_until(desktop.tray_icon, 10), "the icon did not come back to the new tray"
    time.sleep(1)
    assert desktop.tooltips() <= balloons

    open_menu(desktop)
    choose(desktop, 2)  # About
    about = wait_until(lambda: desktop.find_window("About"), 5)
    assert about is not None, "no About box"
    time.sleep(0.3)
    desktop.screenshot("about")
    desktop.xdotool("key", "Return")
    assert wait_until(lambda: desktop.find_window("About") is None, 5), "OK did not close the About box"
    assert program.process.poll() is None

    open_menu(desktop)
    choose(desktop, 3)  # Quit
    assert program.quit_status() == 0, program.stderr[-4000:]


def second_start(program_folder, desktop, *args, env=None):
    started = time.monotonic()
    second = subprocess.run([str(program_folder / "sealdesk"), *args], env=env or desktop_env(desktop),
                            capture_output=True, timeout=20)
    assert second.returncode == 0, second.stderr[-4000:]
    assert time.monotonic() - started < 5, "a second start must end at once"
    return second


def test_second_start_ends_at_once_and_the_first_says_it_runs(program_folder, desktop, programs):
    first = start_program(program_folder, desktop, programs)
    assert wait_until(desktop.tray_icon, 10)
    time.sleep(1)  # the start-up balloon is up
    # The balloon comes and goes on its own; everything else must stay.
    lasting = lambda: {w.id for w in desktop.windows()} - desktop.tooltips()  # noqa: E731
    windows_before = lasting()
    balloons_before = desktop.tooltips()
    second = second_start(program_folder, desktop)
    assert second.stdout == b""
    # The running instance answers with its balloon, and shows no window.
    assert wait_until(lambda: desktop.tooltips() - balloons_before, 5), "no balloon from the running instance"
    desktop.screenshot("second-start-balloon")
    assert first.process.poll() is None
    assert echo(first)
    assert lasting() == windows_before
    assert desktop.find_window("SealDesk") is None


# A second headless start could bind neither port: it says SealDesk runs
# already and ends, whatever kind of instance runs.
@pytest.mark.parametrize("first_kind", ["headless", "desktop"])
@pytest.mark.parametrize("second_kind", ["--headless", "no display"])
def test_second_headless_start_says_sealdesk_runs_and_ends(program_folder, bare_desktop, programs, service_factory,
                                                            first_kind, second_kind):
    env = desktop_env(bare_desktop)
    if first_kind == "headless":
        first = service_factory(env=env).start()
    else:
        first = start_program(program_folder, bare_desktop, programs)
    second_env = dict(env)
    args = ["--headless"]
    if second_kind == "no display":
        second_env.pop("DISPLAY")
        args = []
    second = second_start(program_folder, bare_desktop, *args, env=second_env)
    assert second.stdout.decode() == "SealDesk is already running\n"
    assert first.process.poll() is None
    assert echo(first)


@pytest.fixture
def managed_desktop():
    """A desktop with a window manager and no tray host."""
    d = Desktop(tray=False, window_manager=True)
    yield d
    d.close()


@pytest.mark.parametrize("how", ["close box", "Escape", "Return"])
def test_without_tray_closing_minimises_and_a_second_start_brings_it_back(program_folder, managed_desktop,
                                                                           programs, how):
    desktop = managed_desktop
    program = start_program(program_folder, desktop, programs)
    window = wait_until(lambda: desktop.find_window("SealDesk"), 10)
    assert window is not None, "without a tray host the main window must be visible"
    assert echo(program)  # the service starts all the same
    if how == "close box":
        time.sleep(0.3)
        desktop.screenshot("main-window-without-tray")
        desktop.request_close(window)
    else:
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        desktop.x.sync()
        time.sleep(0.2)
        desktop.xdotool("key", how)
    # Minimised, not gone: it stays in the task list, the program runs on.
    assert wait_until(lambda: desktop.iconic(window), 5), f"{how} did not minimise the window"
    time.sleep(0.3)
    assert program.process.poll() is None, f"{how} ended the program"
    assert echo(program)

    second_start(program_folder, desktop)
    assert wait_until(lambda: desktop.find_window("SealDesk") is not None and not desktop.iconic(window), 5), \
        "a second start did not bring the window back"
    if how == "close box":
        time.sleep(0.3)
        desktop.screenshot("second-start-raises-window")
        # The window's own Quit button, bottom left, ends the program.
        x, y = desktop.centre(window)
        geometry = window.get_geometry()
        desktop.move(x - geometry.width // 2 + 40, y + geometry.height // 2 - 18)
        desktop.xdotool("click", 1)
        assert program.quit_status() == 0, program.stderr[-4000:]


def raw_echo_from(source, value="abc", timeout=5):
    """A POST to /echo from `source`; b"" when the service closes at once."""
    body = f"value={value}".encode()
    request = (b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", HTTP_PORT))
        try:
            s.sendall(request)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        except (ConnectionResetError, BrokenPipeError):
            return b""
    return answer


OVERRIDE_KEYS = ["Control_L", "Shift_L", "Alt_L", "F12"]


def test_operator_override_admits_another_address_only_while_keys_are_held(service_factory, bare_desktop):
    service = service_factory(env=desktop_env(bare_desktop)).start()
    assert raw_echo_from("127.0.0.2") == b""
    # A held key repeats, and repeats count as input; without repeats the
    # idle-time condition can be seen on its own.
    bare_desktop.x.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)

    # Three of the four keys are not enough.
    bare_desktop.keys_down(OVERRIDE_KEYS[:3])
    bare_desktop.nudge_pointer(1)
    assert raw_echo_from("127.0.0.2") == b""

    # All four, with fresh input while the request comes in.
    bare_desktop.keys_down(OVERRIDE_KEYS[3:])
    with bare_desktop.busy_pointer():
        answer = raw_echo_from("127.0.0.2")
    assert answer.endswith(b"abc"), answer

    # Keys still down but no input for a while: refused again.
    time.sleep(0.6)
    assert raw_echo_from("127.0.0.2") == b""
    bare_desktop.keys_down(OVERRIDE_KEYS, down=False)
    bare_desktop.nudge_pointer(1)
    assert raw_echo_from("127.0.0.2") == b""
    assert service.stop() == 0


@pytest.fixture
def probe(desktop):
    path = BUILD_DIR / "bin" / "shell_dialog_probe"

    def run(kind, *args):
        return subprocess.Popen([str(path), kind, *map(str, args)], env=desktop_env(desktop),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return run


def answer_of(process):
    out, err = process.communicate(timeout=20)
    assert process.returncode == 0, err.decode(errors="replace")[-4000:]
    return out.decode().strip()


def front_dialog(desktop, title):
    window = wait_until(lambda: desktop.find_window(title), 10)
    assert window is not None, f"no window {title!r}"
    # Prompts of a background service must not open behind the browser.
    assert "_NET_WM_STATE_ABOVE" in desktop.window_state(window)
    window.set_input_focus(0, 0)
    desktop.x.sync()
    time.sleep(0.3)
    return window


def test_certificate_chooser_and_pin_dialog(desktop, probe):
    chooser = probe("chooser")
    front_dialog(desktop, "Select Certificate")
    desktop.screenshot("certificate-chooser")
    desktop.xdotool("key", "Down", "Return")
    assert answer_of(chooser) == "answer 1"

    cancelled = probe("chooser")
    front_dialog(desktop, "Select Certificate")
    desktop.xdotool("key", "Escape")
    assert answer_of(cancelled) == "cancel"

    pin = probe("pin")
    front_dialog(desktop, "Token PIN")
    desktop.xdotool("type", "1234")
    desktop.screenshot("pin-dialog")
    desktop.xdotool("key", "Return")
    assert answer_of(pin) == "answer 1234"


def test_file_dialogs_propose_the_name(desktop, probe, tmp_path):
    proposed = tmp_path / "report_signed.pdf"
    save = probe("save", proposed)
    front_dialog(desktop, "Save As")
    desktop.screenshot("save-dialog")
    desktop.xdotool("key", "Return")
    assert answer_of(save) == f"answer {proposed}"

    source = tmp_path / "contract"  # no dot: "All files(*.*)" still lists it
    source.write_bytes(b"x")
    opened = probe("open", source)
    front_dialog(desktop, "Open")
    desktop.screenshot("open-dialog")
    desktop.xdotool("key", "Return")
    assert answer_of(opened) == f"answer {source}"


def test_send_confirmation_defaults_to_cancel(desktop, probe, tmp_path):
    path = tmp_path / "Tờ khai thuế.xml"
    # Enter alone answers with the default button: nothing is sent.
    asked = probe("confirm", path)
    front_dialog(desktop, "Send a file?")
    desktop.screenshot("send-confirmation")
    desktop.xdotool("key", "Return")
    assert answer_of(asked) == "cancel"

    asked = probe("confirm", path)
    front_dialog(desktop, "Send a file?")
    desktop.xdotool("key", "alt+s")
    assert answer_of(asked) == "answer send"


# ---- the prompts of the real service, on real software tokens -------------------

from fixtures.cert_service import pki  # noqa: E402,F401  (fixture)
from fixtures.pki import SOFTHSM_MODULE, TOKEN_LABEL, USER_PIN  # noqa: E402


def pin_count_low(pki):
    """Whether the token reports failed PIN tries (SoftHSM sets the flag on a
    failed login and clears it on a good one)."""
    listing = subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--list-token-slots"],
                             env={**os.environ, **pki.env()}, capture_output=True, text=True, check=True).stdout
    for block in listing.split("Slot ")[1:]:
        if f"token label        : {TOKEN_LABEL}" in block:
            return "user PIN count low" in block
    raise AssertionError(f"no token {TOKEN_LABEL}: {listing}")


def open_request(path, fields, origin):
    """A POST whose answer nobody reads yet: the socket stays open."""
    body = "&".join(f"{k}={v}" for k, v in fields.items()).encode()
    s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=60)
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{HTTP_PORT}\r\nOrigin: {origin}\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return s


def answer_body(s):
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    return answer.split(b"\r\n\r\n", 1)[1]


def choosers(desktop):
    return desktop.windows("Select Certificate")


def test_prompts_show_who_asks_one_at_a_time_and_go_with_their_client(program_folder, desktop, programs, pki):
    program = Program(program_folder, desktop)
    program.env.update(pki.env())
    programs.append(program)
    program.start()
    session = program.call("/getSession")[3:].decode()

    # A page asks for a certificate and is reloaded while the chooser is open;
    # the reloaded page asks again.
    first = open_request("/getCertificate", {"sessionID": session}, "https://portal.example")
    chooser = front_dialog(desktop, "Select Certificate")
    desktop.screenshot("chooser-with-origin")
    second = open_request("/getCertificate", {"sessionID": session}, "https://portal.example")
    time.sleep(1)
    assert [w.id for w in choosers(desktop)] == [chooser.id], "a second chooser stacked on the first"

    first.close()  # the reload drops the first request's connection
    assert wait_until(lambda: chooser.id not in [w.id for w in choosers(desktop)], 5), "the orphaned chooser stayed"
    second_chooser = front_dialog(desktop, "Select Certificate")
    assert len(choosers(desktop)) == 1
    desktop.xdotool("type", "Revoked")  # the row of that certificate
    desktop.xdotool("key", "Return")
    picked = answer_body(second)
    assert picked.startswith(BOM) and len(picked) > 100, picked
    assert wait_until(lambda: second_chooser.id not in [w.id for w in choosers(desktop)], 5)

    # Signing asks for the token's PIN, naming the page. An empty PIN is
    # not sent: OK and Enter do nothing, and the token counts no failed try.
    assert not pin_count_low(pki)
    signing = open_request("/signHash", {"HashOpt": "2", "HashVal": "00" * 32, "sessionID": session},
                           "https://portal.example")
    pin = front_dialog(desktop, "Token PIN")
    desktop.screenshot("pin-with-origin")
    desktop.xdotool("key", "Return")
    time.sleep(1)
    assert desktop.find_window("Token PIN") is not None, "Enter on an empty PIN closed the prompt"
    assert not pin_count_low(pki), "the empty PIN reached the token"

    # A wrong PIN counts; the next prompt says few tries are left.
    desktop.xdotool("type", "000000")
    desktop.xdotool("key", "Return")
    assert wait_until(lambda: pin.id not in [w.id for w in desktop.windows("Token PIN")], 5)
    front_dialog(desktop, "Token PIN")
    assert pin_count_low(pki)
    desktop.screenshot("pin-tries-low")
    desktop.xdotool("type", USER_PIN)
    desktop.xdotool("key", "Return")
    signature = answer_body(signing)
    assert signature.startswith(BOM) and len(signature) > 100, signature
    assert not pin_count_low(pki)  # a good login clears the count

    open_menu(desktop)
    choose(desktop, 3)  # Quit
    assert program.quit_status() == 0, program.stderr[-4000:]


def answer_or_close(s):
    """What a waiting request gets: its whole answer, or b"" when the service
    closed the connection without one. A request left hanging fails on the
    socket's time-out."""
    answer = b""
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except ConnectionResetError:
        pass
    finally:
        s.close()
    return answer


def pick_in_chooser(desktop, session, row="Revoked"):
    """Picks the certificate of `row` through a chooser the page asks for."""
    request = open_request("/getCertificate", {"sessionID": session}, "https://portal.example")
    chooser = front_dialog(desktop, "Select Certificate")
    desktop.xdotool("type", row)
    desktop.xdotool("key", "Return")
    picked = answer_body(request)
    assert picked.startswith(BOM) and len(picked) > 100, picked
    assert wait_until(lambda: chooser.id not in [w.id for w in choosers(desktop)], 5)


def ask_for_prompt(prompt, session):
    if prompt == "Select Certificate":
        return open_request("/getCertificate", {"sessionID": session}, "https://portal.example")
    return open_request("/signHash", {"HashOpt": "2", "HashVal": "00" * 32, "sessionID": session},
                        "https://portal.example")


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("prompt", ["Select Certificate", "Token PIN"], ids=["chooser", "pin"])
def test_stop_signal_while_a_prompt_is_open(program_folder, desktop, programs, pki, prompt, stop_signal):
    program = Program(program_folder, desktop)
    program.env.update(pki.env())
    programs.append(program)
    program.start()
    session = program.call("/getSession")[3:].decode()
    if prompt == "Token PIN":
        pick_in_chooser(desktop, session)
    shown = ask_for_prompt(prompt, session)
    window = front_dialog(desktop, prompt)
    # Another page's request waits behind the shown prompt.
    queued = ask_for_prompt(prompt, session)
    time.sleep(1)

    # The signal stops the service as it does without a prompt: the prompt
    # goes, both requests end unanswered (an empty body, or a closed
    # connection), the ports close, and the desktop program runs on.
    program.process.send_signal(stop_signal)
    for waiting in (shown, queued):
        waiting.settimeout(30)
        answer = answer_or_close(waiting)
        assert answer == b"" or answer.split(b"\r\n\r\n", 1)[1] == b"", answer
    assert wait_until(lambda: window.id not in [w.id for w in desktop.windows(prompt)], 10), "the prompt stayed"
    assert wait_until(lambda: not port_open(HTTP_PORT), 10), "the service still serves"
    assert program.process.poll() is None, "a stop signal ended the desktop program"

    # Started again, the service asks again: the stop refused questions only
    # while it ran.
    open_menu(desktop)
    choose(desktop, 0)  # Start
    assert wait_until(lambda: port_open(HTTP_PORT), 10), "Start did not start the service"
    session = program.call("/getSession")[3:].decode()
    if prompt == "Token PIN":
        pick_in_chooser(desktop, session)
    again = ask_for_prompt(prompt, session)
    front_dialog(desktop, prompt)
    desktop.xdotool("key", "Escape")
    assert answer_body(again) == b""

    open_menu(desktop)
    choose(desktop, 3)  # Quit
    assert program.quit_status() == 0, program.stderr[-4000:]
    assert "Sanitizer" not in program.stderr, program.stderr[-4000:]
