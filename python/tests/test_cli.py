# SPDX-License-Identifier: Apache-2.0
"""The command line (python -m zel) against the development server: with
--json through pipes, and on a pseudo-terminal where a person would be."""
from __future__ import annotations

import json
import os
import pty
import select
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

import zel

WORLD = {
    "accounts": [{"name": "ann", "password": "ann-secret-1"}, {"name": "ben", "password": "ben-secret-2"},
                 {"name": "off", "password": "off-secret-3", "disabled": True}],
    "worlds": [{"name": "Yard", "tls": False, "objects": [{"model": "well.rwx", "description": "a well",
                                                           "x": 12, "y": 0, "z": 3}]},
               {"name": "Vault", "tls": True, "owner": "ann", "public": []}],
}
PASSWORDS = [a["password"] for a in WORLD["accounts"]]


def _env(server, user: str = "ben", **extra: str) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZEL_") or k == "ZEL_LIBRARY"}
    env.update(ZEL_HOST=server.host, ZEL_PORT=str(server.port), ZEL_USER=user,
               ZEL_PASSWORD=server.accounts[user], XDG_CONFIG_HOME="/nonexistent")
    env.update(extra)
    return env


def zel_cli(*args: str, env: dict, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zel", *args], env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def _until(done, bot: zel.Client, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        bot.wait(0.02)
    assert done()


@pytest.mark.zel_world(WORLD)
@pytest.mark.zel_bot(user="ann", world="Yard")
def test_json_answers_of_each_command(zel_server, zel_bot):
    env = _env(zel_server)
    worlds = zel_cli("--json", "worlds", env=env)
    assert worlds.returncode == 0, worlds.stderr
    assert {w["name"]: w["users"] for w in json.loads(worlds.stdout)} == {"Yard": 1, "Vault": 0}

    who = zel_cli("--json", "who", "Yard", env=env)
    assert [(a["name"], a["session"]) for a in json.loads(who.stdout)] == [("ann", zel_bot.session)]

    built = zel_cli("--json", "build", "Yard", "lamp.rwx", "14.5", "0.5", "8", "--description", "a lamp", env=env)
    oid = json.loads(built.stdout)["id"]
    assert zel_bot.get_object(oid).description == "a lamp"
    cell = json.loads(zel_cli("--json", "cell", "Yard", "1", "0", env=env).stdout)
    assert sorted((o["model"], o["x"], o["z"]) for o in cell["objects"]) == [("lamp.rwx", 14.5, 8), ("well.rwx", 12, 3)]

    heard: list = []
    zel_bot.on(zel.Chat)(heard.append)
    said = zel_cli("--json", "say", "Yard", "héllo from the shell", env=env)
    assert json.loads(said.stdout) == {"said": "héllo from the shell", "world": "Yard"}
    _until(lambda: heard, zel_bot)
    assert [(c.name, c.message) for c in heard] == [("ben", "héllo from the shell")]


@pytest.mark.zel_world(WORLD)
def test_plain_output_is_for_people(zel_server):
    env = _env(zel_server)
    assert zel_cli("worlds", env=env).stdout.splitlines() == ["Yard\t0 users", "Vault\t0 users"]
    assert zel_cli("cell", "Yard", "1", "0", env=env).stdout == "1\twell.rwx\tat 12 0 3\ta well\n"
    assert zel_cli("build", "Yard", "b.rwx", "1", "0", "1", env=env).stdout.strip().isdigit()
    # Another's text cannot drive the terminal: its control characters are shown, not sent.
    oid = zel_cli("build", "Yard", "c.rwx", "31", "0", "1", "--description", "\x1b[2J\x9b1m\ttab", env=env).stdout.strip()
    assert zel_cli("cell", "Yard", "3", "0", env=env).stdout == f"{oid}\tc.rwx\tat 31 0 1\t\\x1b[2J\\x9b1m\\ttab\n"
    assert json.loads(zel_cli("--json", "cell", "Yard", "3", "0", env=env).stdout)["objects"][0]["description"] == \
        "\x1b[2J\x9b1m\ttab"


def _silent_port():
    """A port that accepts connections and never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    return listener


@pytest.mark.zel_world(WORLD)
def test_exit_codes_say_what_failed(zel_server, tmp_path):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    silent = _silent_port()
    readable = tmp_path / "open.toml"
    readable.write_text('user = "ben"\npassword = "ben-secret-2"\n')
    readable.chmod(0o644)
    cases = [
        ("success", ["worlds"], {}, 0, ""),
        ("no such world", ["who", "Nowhere"], {}, 4, "no such world"),
        ("no permission", ["build", "Vault", "x.rwx", "0", "0", "0"], {}, 7, "build x.rwx"),
        ("wrong password", ["worlds"], {"ZEL_PASSWORD": "not-the-pw-9"}, 3, "log in as ben"),
        ("no such user", ["worlds"], {"ZEL_USER": "nobody"}, 3, "log in as nobody"),
        ("disabled account", ["worlds"], {"ZEL_USER": "off", "ZEL_PASSWORD": "off-secret-3"}, 3, "log in"),
        ("nothing listening", ["worlds"], {"ZEL_PORT": str(closed_port)}, 5, "connect to"),
        ("silent server", ["--timeout", "1", "worlds"], {"ZEL_PORT": str(silent.getsockname()[1])}, 6, "connect"),
        ("unknown command", ["fly"], {}, 2, "invalid choice"),
        ("bad number", ["cell", "Yard", "one", "0"], {}, 2, "invalid int"),
        ("no time at all", ["--timeout", "0", "worlds"], {}, 2, "--timeout must be"),
        ("a time that is not a number", ["--timeout", "nan", "worlds"], {}, 2, "--timeout must be"),
        ("negative count", ["watch", "Yard", "--count", "-1"], {}, 2, "--count must not"),
        ("no password anywhere", ["worlds"], {"ZEL_PASSWORD": ""}, 2, "no password"),
        ("world-readable config", ["--config", str(readable), "worlds"], {"ZEL_PASSWORD": ""}, 2, "chmod 600"),
        ("password on argv", ["--password", "ben-secret-2", "worlds"], {}, 2, "--password"),
    ]
    try:
        for name, args, extra, code, said in cases:
            done = zel_cli(*args, env=_env(zel_server, **extra))
            assert done.returncode == code, (name, done.stderr)
            assert said in done.stderr, (name, done.stderr)
            # No password in any message, whichever way it came.
            assert not [p for p in PASSWORDS + ["not-the-pw-9"] if p in done.stderr + done.stdout], (name, done.stderr)
    finally:
        silent.close()


@pytest.mark.zel_world(WORLD)
def test_credentials_from_a_private_config_file(zel_server, tmp_path):
    config_dir = tmp_path / "zel"
    config_dir.mkdir()
    config = config_dir / "config.toml"
    config.write_text(f'host = "{zel_server.host}"\nport = {zel_server.port}\nuser = "ben"\n'
                      f'password = "{zel_server.accounts["ben"]}"\n')
    config.chmod(0o600)
    env = {k: v for k, v in _env(zel_server).items() if k not in ("ZEL_HOST", "ZEL_PORT", "ZEL_USER", "ZEL_PASSWORD")}
    env["XDG_CONFIG_HOME"] = str(tmp_path)
    done = zel_cli("--json", "worlds", env=env)
    assert done.returncode == 0, done.stderr
    # The environment beats the file, and the option beats both.
    assert zel_cli("worlds", env=dict(env, ZEL_USER="ann")).returncode == 3
    assert zel_cli("--user", "ann", "worlds", env=dict(env, ZEL_USER="ben")).returncode == 3
    password_file = tmp_path / "pw"
    password_file.write_text(zel_server.accounts["ann"] + "\n")
    assert zel_cli("--user", "ann", "--password-file", str(password_file), "worlds", env=env).returncode == 0


@pytest.mark.zel_world(WORLD)
def test_trust_bundles_from_options_the_environment_or_the_config_file(zel_server, tmp_path):
    pki = Path(os.environ["ZEL_PKI_DIR"])
    stranger = str(pki / "selfsigned-server.pem")  # signed nothing the server shows
    universe, world = str(pki / "universe-bundle.pem"), str(pki / "world-bundle.pem")
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("not a certificate\n")
    env = _env(zel_server, user="ann")  # Vault, a TLS world, is hers
    cases = [
        ("the server's own authorities", ["--universe-ca", universe, "--world-ca", world, "who", "Vault"], {}, 0, ""),
        ("a stranger for the universe", ["--universe-ca", stranger, "worlds"], {}, 5, "connect to"),
        ("a stranger for worlds", ["--world-ca", stranger, "who", "Vault"], {}, 5, "enter Vault"),
        ("a stranger for worlds, in a plain world", ["--world-ca", stranger, "who", "Yard"], {}, 0, ""),
        ("a stranger from the environment", ["worlds"], {"ZEL_UNIVERSE_CA": stranger}, 5, "connect to"),
        ("the option beats the environment", ["--universe-ca", universe, "worlds"], {"ZEL_UNIVERSE_CA": stranger}, 0, ""),
        ("no such file", ["--universe-ca", str(tmp_path / "missing.pem"), "worlds"], {}, 2, "cannot read"),
        ("not PEM", ["--world-ca", str(not_pem), "worlds"], {}, 2, "holds no PEM"),
    ]
    for name, args, extra, code, said in cases:
        done = zel_cli(*args, env=dict(env, **extra))
        assert done.returncode == code, (name, done.stderr)
        assert said in done.stderr, (name, done.stderr)
    config_dir = tmp_path / "zel"
    config_dir.mkdir()
    (config_dir / "config.toml").write_text(f'universe_ca = "{stranger}"\n')
    done = zel_cli("worlds", env=dict(env, XDG_CONFIG_HOME=str(tmp_path)))
    assert done.returncode == 5, done.stderr


@pytest.mark.zel_world(WORLD)
@pytest.mark.zel_bot(user="ann", world="Yard")
def test_watch_and_record_write_the_worlds_events_as_json_lines(zel_server, zel_bot, tmp_path):
    env = _env(zel_server)
    recording = tmp_path / "yard.jsonl"
    arrived: list = []
    zel_bot.on(zel.AvatarAdded)(arrived.append)
    # One at a time, so that each knows whom it finds there.
    kinds = ["--kind", "AvatarAdded", "--kind", "Chat", "--kind", "AvatarChanged"]
    watch = subprocess.Popen([sys.executable, "-m", "zel", "watch", "Yard", *kinds, "--count", "5"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _until(lambda: len(arrived) == 1, zel_bot, timeout=30)
    record = subprocess.Popen([sys.executable, "-m", "zel", "record", "Yard", str(recording), *kinds, "--count", "5"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _until(lambda: len(arrived) == 2, zel_bot, timeout=30)
    zel_bot.say("one")
    zel_bot.move(1.0, 0.0, 2.0)
    zel_bot.say("two")
    zel_bot.wait(0.1)  # what it says goes out at a wait
    out, err = watch.communicate(timeout=30)
    assert watch.returncode == 0, err
    watched = [json.loads(line) for line in out.splitlines()]
    assert [(e["event"], e.get("name"), e.get("message")) for e in watched] == [
        ("AvatarAdded", "ann", None), ("AvatarAdded", "ben", None), ("Chat", "ann", "one"),
        ("AvatarChanged", "ann", None), ("Chat", "ann", "two")]
    assert (watched[3]["x"], watched[3]["z"], watched[1]["application"]) == (1.0, 2.0, "zel-cli")

    assert record.wait(timeout=30) == 0, record.stderr.read()
    lines = [json.loads(line) for line in recording.read_text().splitlines()]
    assert (lines[0]["format"], lines[0]["version"], lines[0]["world"], lines[0]["user"]) == \
        ("zel-events", 1, "Yard", "ben")
    assert [(e["event"], e.get("name"), e.get("message")) for e in lines[1:]] == [
        ("AvatarAdded", "ann", None), ("AvatarAdded", "ben", None), ("Chat", "ann", "one"),
        ("AvatarChanged", "ann", None), ("Chat", "ann", "two")]
    times = [e["t"] for e in lines[1:]]
    assert times == sorted(times) and times[0] >= 0
    # A recording never overwrites another.
    again = zel_cli("record", "Yard", str(recording), "--count", "1", env=env)
    assert again.returncode == 1 and "File exists" in again.stderr
    assert len(recording.read_text().splitlines()) == 6


@pytest.mark.zel_world(WORLD)
@pytest.mark.zel_bot(user="ann", world="Yard")
def test_watch_fails_with_its_connection(zel_server, zel_bot):
    arrived: list = []
    zel_bot.on(zel.AvatarAdded)(arrived.append)
    watch = subprocess.Popen([sys.executable, "-m", "zel", "watch", "Yard"], env=_env(zel_server),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _until(lambda: arrived, zel_bot)
    zel_server.stop()
    out, err = watch.communicate(timeout=30)
    assert watch.returncode == 5, err
    assert "connection lost" in err
    assert json.loads(out.splitlines()[-1])["event"] in ("WorldDisconnected", "UniverseDisconnected")


def _on_terminal(args: list[str], env: dict):
    """Run the command line as a person would: on a terminal of its own."""
    pid, controller = pty.fork()
    if pid == 0:
        try:
            os.execve(sys.executable, [sys.executable, "-m", "zel", *args], env)
        finally:
            os._exit(127)
    return pid, controller


def _read_until(controller: int, wanted: str, seconds: float = 30) -> str:
    shown = b""
    deadline = time.monotonic() + seconds
    while wanted.encode() not in shown and time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    return shown.decode("utf-8", "replace")


def _finish(pid: int, controller: int) -> tuple[int, str]:
    rest = _read_until(controller, "\0never\0", 30)
    _, status = os.waitpid(pid, 0)
    os.close(controller)
    return os.waitstatus_to_exitcode(status), rest


@pytest.mark.zel_world(WORLD)
@pytest.mark.zel_bot(user="ann", world="Yard")
@pytest.mark.parametrize("typed, code", [("ben-secret-2", 0), ("not-the-password", 3)])
def test_a_terminal_is_asked_for_the_password_without_echo(zel_server, zel_bot, typed, code):
    env = _env(zel_server)
    del env["ZEL_PASSWORD"]
    pid, controller = _on_terminal(["say", "Yard", "typed in"], env)
    shown = _read_until(controller, "password of ben: ")
    assert shown.endswith("password of ben: "), shown
    os.write(controller, typed.encode() + b"\n")
    status, rest = _finish(pid, controller)
    assert status == code, rest
    assert typed not in shown + rest
    if code == 0:
        heard = zel_bot.wait_for(zel.Chat, lambda c: c.name == "ben", timeout=15)
        assert heard.message == "typed in"
    else:
        assert "log in as ben" in rest


@pytest.mark.zel_world(WORLD)
@pytest.mark.zel_bot(user="ann", world="Yard")
def test_watch_on_a_terminal_ends_cleanly_at_ctrl_c(zel_server, zel_bot):
    arrived: list = []
    zel_bot.on(zel.AvatarAdded)(arrived.append)
    pid, controller = _on_terminal(["watch", "Yard"], _env(zel_server))
    _until(lambda: arrived, zel_bot)
    zel_bot.say("before the interrupt")
    zel_bot.wait(0.1)
    shown = _read_until(controller, "before the interrupt")
    os.write(controller, b"\x03")
    status, rest = _finish(pid, controller)
    assert status == 0, shown + rest
    lines = [line for line in (shown + rest).replace("\r", "").splitlines() if line.startswith("{")]
    assert [json.loads(line)["message"] for line in lines if '"Chat"' in line] == ["before the interrupt"]
    assert "Traceback" not in shown + rest


def test_help_and_completion(tmp_path):
    env = dict(os.environ, ZEL_PASSWORD="help-must-not-show-this")
    shown = zel_cli("--help", env=env)
    assert shown.returncode == 0 and "help-must-not-show-this" not in shown.stdout
    assert "4  not found" in shown.stdout and "--password-file" in shown.stdout
    script = zel_cli("completion", "bash", env=env).stdout
    (tmp_path / "zel.bash").write_text(script)
    # The script completes commands and each command's options in bash itself.
    probe = f"""
        source {tmp_path / 'zel.bash'}
        complete_words() {{ COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _zel; echo "${{COMPREPLY[*]}}"; }}
        complete_words zel wa
        complete_words zel --json watch Yard --c
        complete_words zel build W m 1 2 3 --d
        """
    answers = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, timeout=30).stdout.splitlines()
    assert answers == ["watch", "--count", "--description"]


def test_the_console_script_is_installed():
    site = Path(zel.__file__).resolve().parent.parent
    script = site / "bin" / "zel"
    if not script.exists():
        pytest.skip("not an installed package with scripts")
    done = subprocess.run([sys.executable, str(script), "completion", "bash"], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(site)), timeout=30)
    assert done.returncode == 0 and "complete -o default -F _zel zel" in done.stdout
