# SPDX-License-Identifier: Apache-2.0
"""zel: a world from the shell (python -m zel, or the zel command).

Credentials, first found wins for each of host, port, user and password:
  options      --host, --port, --user, --password-file FILE (never the
               password itself: argv is visible to every user of the machine)
  environment  ZEL_HOST, ZEL_PORT, ZEL_USER, ZEL_PASSWORD
  config file  --config FILE, else $XDG_CONFIG_HOME/zel/config.toml
               (~/.config/zel/config.toml): host, port, user, password at
               the top level; refused when it holds a password and others
               than its owner may read it
  prompt       the password is asked for without echo when standard input
               is a terminal

Servers whose certificates come from an authority of their own (a packaged
development server mints one) are trusted with --universe-ca FILE and
--world-ca FILE (PEM bundles; else ZEL_UNIVERSE_CA, ZEL_WORLD_CA, or
universe_ca and world_ca in the config file); otherwise the library's own
bundle decides.

Exit codes: see EXIT below.
"""
from __future__ import annotations

import argparse
import base64
import dataclasses
import getpass
import json
import os
import signal
import stat
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional, TextIO

EXIT = {
    0: "success",
    1: "any other failure",
    2: "usage: a wrong option or argument, or an unusable configuration file",
    3: "login refused: wrong name or password, or a disabled account",
    4: "not found: no such world, object or user",
    5: "connection failed or lost",
    6: "timed out",
    7: "refused: no permission for the request",
}
OK, FAILED, USAGE, LOGIN, NOT_FOUND, CONNECTION, TIMEOUT, REFUSED = 0, 1, 2, 3, 4, 5, 6, 7

RECORD_FORMAT = "zel-events"
RECORD_VERSION = 1


class Failure(Exception):
    """A failure with the exit code that names it; the message is safe to show."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


# ---------------------------------------------------------------- settings


def _config_path(given: Optional[str]) -> Optional[Path]:
    if given:
        return Path(given)
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    path = Path(base) / "zel" / "config.toml"
    return path if path.exists() else None


def _read_config(path: Optional[Path]) -> dict:
    if path is None:
        return {}
    import tomllib

    try:
        with open(path, "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
            values = tomllib.load(f)
    except OSError as e:
        raise Failure(USAGE, f"cannot read {path}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise Failure(USAGE, f"{path} is not TOML: {e}") from None
    if "password" in values and mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise Failure(USAGE, f"{path} holds a password and others may read it: chmod 600 {path}")
    unknown = set(values) - {"host", "port", "user", "password", "universe_ca", "world_ca"}
    if unknown:
        raise Failure(USAGE, f"{path}: unknown keys {', '.join(sorted(unknown))}")
    return values


class Settings:
    def __init__(self, args: argparse.Namespace) -> None:
        config = _read_config(_config_path(args.config))
        env = os.environ
        self.host = args.host or env.get("ZEL_HOST") or config.get("host") or "localhost"
        port = args.port or env.get("ZEL_PORT") or config.get("port") or 6670
        try:
            self.port = int(port)
            if not 0 < self.port < 65536:
                raise ValueError
        except ValueError:
            raise Failure(USAGE, f"port {port!r} is not a number from 1 to 65535") from None
        self.user = args.user or env.get("ZEL_USER") or config.get("user")
        self._password_file = args.password_file
        self._config_password = config.get("password")
        self.timeout = args.timeout
        self.universe_ca = args.universe_ca or env.get("ZEL_UNIVERSE_CA") or config.get("universe_ca")
        self.world_ca = args.world_ca or env.get("ZEL_WORLD_CA") or config.get("world_ca")

    def trust(self, bot: Any) -> None:
        import zel

        for chain, path in ((zel.TrustChain.UNIVERSE, self.universe_ca), (zel.TrustChain.WORLD, self.world_ca)):
            if not path:
                continue
            try:
                with open(path) as f:
                    pem = f.read()
            except (OSError, UnicodeDecodeError) as e:
                raise Failure(USAGE, f"cannot read the trust bundle {path}: {getattr(e, 'strerror', None) or e}") from None
            try:
                bot.set_trust(chain, pem)
            except zel.ConnectionError:
                raise Failure(USAGE, f"{path} holds no PEM certificate") from None

    def password(self) -> str:
        if self._password_file:
            try:
                with open(self._password_file) as f:
                    return f.readline().rstrip("\r\n")
            except OSError as e:
                raise Failure(USAGE, f"cannot read the password file: {e.strerror}") from None
        if os.environ.get("ZEL_PASSWORD"):
            return os.environ["ZEL_PASSWORD"]
        if self._config_password:
            return str(self._config_password)
        if sys.stdin.isatty():
            try:
                return getpass.getpass(f"password of {self.user}: ")
            except (EOFError, KeyboardInterrupt):
                raise Failure(USAGE, "no password given") from None
        raise Failure(USAGE, "no password: set ZEL_PASSWORD, --password-file, or a config file")


# ---------------------------------------------------------------- session


def _failure_of(error: Exception, what: str) -> Failure:
    import zel

    # The library's texts name the failure, never the credentials.
    text = getattr(error, "text", "") or str(error)
    for cls, code in ((zel.LoginError, LOGIN), (zel.NotFoundError, NOT_FOUND), (zel.ConnectionError, CONNECTION),
                      (zel.TimeoutError, TIMEOUT), (zel.RefusedError, REFUSED)):
        if isinstance(error, cls):
            return Failure(code, f"{what}: {text}")
    if isinstance(error, zel.ClosedError):
        return Failure(CONNECTION, f"{what}: {text}")
    return Failure(FAILED, f"{what}: {text}")


def _step(what: str, fn: Callable[[], Any], code: Optional[int] = None) -> Any:
    """fn's result; a library failure becomes a Failure (of code, when given,
    unless the connection or time ran out)."""
    import zel

    try:
        return fn()
    except zel.ZelError as e:
        failure = _failure_of(e, what)
        if code is not None and failure.code not in (CONNECTION, TIMEOUT):
            failure.code = code
        raise failure from None


def _enter(bot: Any, world: str) -> None:
    import zel

    try:
        bot.enter(world)
    except zel.RefusedError as e:
        # The universe refuses a world it does not have as it refuses one
        # closed to this user: the world list tells them apart.
        names = [w.name.lower() for w in _step("list the worlds", bot.world_list)]
        if world.lower() not in names:
            raise Failure(NOT_FOUND, f"enter {world}: no such world") from None
        raise _failure_of(e, f"enter {world}") from None
    except zel.ZelError as e:
        raise _failure_of(e, f"enter {world}") from None


def _session(settings: Settings, world: Optional[str]) -> Any:
    import zel

    if not settings.user:
        raise Failure(USAGE, "no user: set --user, ZEL_USER or a config file")
    password = settings.password()
    bot = zel.Client(application="zel-cli")
    try:
        settings.trust(bot)
        for limit in (zel.TimeLimit.CONNECT, zel.TimeLimit.LOGIN, zel.TimeLimit.ENTER):
            bot.set_time_limit(limit, settings.timeout)
        bot.request_timeout = settings.timeout
        _step(f"connect to {settings.host}:{settings.port}", lambda: bot.connect(settings.host, settings.port))
        # Whether the name or the password was wrong, it is a refused login.
        _step(f"log in as {settings.user}", lambda: bot.login(settings.user, password), LOGIN)
        if world is not None:
            _enter(bot, world)
    except BaseException:
        bot.close()
        raise
    return bot


def _settle(bot: Any) -> None:
    # One answered request behind everything sent and received so far: the
    # world sends what a new arrival sees before it answers.
    _step("query the world", lambda: bot.query_cell(0, 0))


_CONTROL = {c: f"\\x{c:02x}" for c in [*range(0x20), *range(0x7f, 0xa0)] if c != 0x09}
_CONTROL[0x09] = "\\t"


def _shown(text: str) -> str:
    """Text from others, safe for a terminal: their control characters
    (escape sequences that could rewrite the screen) appear as \\xNN."""
    return text.translate(_CONTROL)


def _plain(value: Any) -> Any:
    if dataclasses.is_dataclass(value):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if hasattr(value, "value") and hasattr(value, "name"):  # an enum
        return int(value.value)
    return value


def _event_record(event: Any) -> dict:
    record = {"event": type(event).__name__}
    record.update(_plain(event))
    return record


def _emit(out: TextIO, record: Any) -> None:
    out.write(json.dumps(record, ensure_ascii=False) + "\n")
    out.flush()


# ---------------------------------------------------------------- commands


def cmd_worlds(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    with _session(settings, None) as bot:
        worlds = _step("list the worlds", bot.world_list)
    if args.json:
        _emit(out, [{"name": w.name, "state": w.state, "users": w.users} for w in worlds])
    else:
        for w in worlds:
            out.write(f"{_shown(w.name)}\t{w.users} {'user' if w.users == 1 else 'users'}\n")
    return OK


def cmd_who(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    import zel

    with _session(settings, None) as bot:
        present: dict[int, Any] = {}
        bot.on(zel.AvatarAdded)(lambda a: present.__setitem__(a.session, a))
        bot.on(zel.AvatarDeleted)(lambda a: present.pop(a.session, None))
        _enter(bot, args.world)
        _settle(bot)
    avatars = sorted(present.values(), key=lambda a: a.session)
    if args.json:
        _emit(out, [{"session": a.session, "name": a.name, "x": a.x, "y": a.y, "z": a.z,
                     "application": a.application} for a in avatars])
    else:
        for a in avatars:
            out.write(f"{_shown(a.name)}\tsession {a.session}\tat {a.x:g} {a.y:g} {a.z:g}\n")
    return OK


def cmd_say(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    with _session(settings, args.world) as bot:
        _step("say", lambda: bot.say(args.text))
        _settle(bot)
    if args.json:
        _emit(out, {"said": args.text, "world": args.world})
    return OK


def cmd_cell(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    with _session(settings, args.world) as bot:
        cell = _step(f"query cell {args.x} {args.z}", lambda: bot.query_cell(args.x, args.z))
    if args.json:
        _emit(out, {"x": args.x, "z": args.z, "revision": cell.revision,
                    "objects": [_plain(o) for o in cell.objects]})
    else:
        for o in cell.objects:
            text = f"{o.id}\t{_shown(o.model)}\tat {o.x:g} {o.y:g} {o.z:g}"
            out.write(text + (f"\t{_shown(o.description)}" if o.description else "") + "\n")
    return OK


def cmd_build(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    with _session(settings, args.world) as bot:
        oid = _step(f"build {args.model}", lambda: bot.add_object(
            args.model, args.x, args.y, args.z, description=args.description or "", action=args.action or ""))
    if args.json:
        _emit(out, {"id": oid, "model": args.model, "x": args.x, "y": args.y, "z": args.z})
    else:
        out.write(f"{oid}\n")
    return OK


def _follow(args: argparse.Namespace, settings: Settings, write: Callable[[dict], None]) -> int:
    """Hand every event of the world to write until --count, --seconds,
    SIGINT or SIGTERM; a lost world connection is a failure."""
    import zel
    from .events import ALL_EVENTS

    stop = {"now": False}
    lost: list[str] = []
    received = [0]

    def interrupted(*_: object) -> None:
        stop["now"] = True

    previous = {s: signal.signal(s, interrupted) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        with _session(settings, None) as bot:
            kinds = set(args.kind or ())

            def handle(event: Any) -> None:
                if kinds and type(event).__name__ not in kinds:
                    return
                if args.count is not None and received[0] >= args.count:
                    return
                received[0] += 1
                write(_event_record(event))
                if isinstance(event, (zel.WorldDisconnected, zel.UniverseDisconnected)):
                    lost.append(type(event).__name__)

            for number in ALL_EVENTS:
                bot.add_handler(number, handle)
            # Entered only now: what the world sends a new arrival is its first events.
            _enter(bot, args.world)
            deadline = time.monotonic() + args.seconds if args.seconds is not None else None
            while not stop["now"] and not lost and (args.count is None or received[0] < args.count):
                left = 0.2 if deadline is None else min(0.2, deadline - time.monotonic())
                if left <= 0:
                    break
                _step("wait for events", lambda: bot.wait(left))
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    if lost:
        raise Failure(CONNECTION, f"{args.world}: connection lost ({lost[0]})")
    return OK


def cmd_watch(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    return _follow(args, settings, lambda record: _emit(out, record))


def cmd_record(args: argparse.Namespace, settings: Settings, out: TextIO) -> int:
    try:
        # Exclusive: a recording never overwrites another.
        fd = os.open(args.file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    except OSError as e:
        raise Failure(FAILED, f"cannot create {args.file}: {e.strerror}") from None
    started = time.monotonic()
    count = [0]
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        _emit(f, {"format": RECORD_FORMAT, "version": RECORD_VERSION, "world": args.world,
                  "user": settings.user, "started": time.time()})

        def write(record: dict) -> None:
            count[0] += 1
            _emit(f, {"t": round(time.monotonic() - started, 6), **record})

        code = _follow(args, settings, write)
    if args.json:
        _emit(out, {"file": args.file, "events": count[0]})
    return code


# ---------------------------------------------------------------- completion


def _bash_completion(parser: argparse.ArgumentParser) -> str:
    commands = _subcommands(parser)
    global_options = sorted(o for a in parser._actions for o in a.option_strings)
    cases = []
    for name, sub in commands.items():
        options = sorted(o for a in sub._actions for o in a.option_strings)
        words = " ".join(options + (["bash"] if name == "completion" else []))
        cases.append(f"    {name}) words='{words}' ;;")
    file_options = "--config|--password-file"
    return f"""# bash completion for zel: eval "$(zel completion bash)"
_zel() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} command= i words
  case $prev in
    {file_options}) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      {'|'.join(commands)}) command=${{COMP_WORDS[i]}}; break ;;
    esac
  done
  case $command in
    '') words='{' '.join(list(commands) + global_options)}' ;;
{chr(10).join(cases)}
  esac
  if [[ $command == record && $cur != -* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  COMPREPLY+=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _zel zel
"""


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def cmd_completion(args: argparse.Namespace, parser: argparse.ArgumentParser, out: TextIO) -> int:
    out.write(_bash_completion(parser))
    return OK


# ---------------------------------------------------------------- parser


def _event_kinds() -> list[str]:
    from . import events

    return sorted(name for name, value in vars(events).items()
                  if isinstance(value, type) and dataclasses.is_dataclass(value) and value.__module__ == events.__name__
                  and name != "WorldObject")


def _exit_table() -> str:
    return "exit codes:\n" + "\n".join(f"  {code}  {text}" for code, text in EXIT.items())


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        # A mistyped option's value may be a password: name the options alone.
        if message.startswith("unrecognized arguments:"):
            words = message.split(":", 1)[1].split()
            message = "unrecognized arguments: " + " ".join(w for w in words if w.startswith("-"))
        super().error(message)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="zel", allow_abbrev=False, description="Look at and act in a world from the shell.",
        epilog=_exit_table() + "\n\nThe password comes from --password-file, ZEL_PASSWORD, the config file "
        "(~/.config/zel/config.toml, mode 600), or a prompt; never from the command line.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", help="universe server (else ZEL_HOST, the config file, localhost)")
    parser.add_argument("--port", type=int, help="universe port (else ZEL_PORT, the config file, 6670)")
    parser.add_argument("--user", help="account name (else ZEL_USER, the config file)")
    parser.add_argument("--password-file", metavar="FILE", help="read the password from the first line of FILE")
    parser.add_argument("--config", metavar="FILE", help="configuration file (TOML)")
    parser.add_argument("--universe-ca", metavar="FILE",
                        help="trust the authorities in this PEM file for the universe (else ZEL_UNIVERSE_CA)")
    parser.add_argument("--world-ca", metavar="FILE",
                        help="trust the authorities in this PEM file for worlds (else ZEL_WORLD_CA)")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="limit of each step: connecting, logging in, entering, each request (30)")
    parser.add_argument("--json", action="store_true", help="output JSON for scripts")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, help: str, run: Callable) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help, allow_abbrev=False)
        sub.set_defaults(run=run)
        return sub

    command("worlds", "list the universe's worlds", cmd_worlds)
    command("who", "list the avatars in a world", cmd_who).add_argument("world")
    say = command("say", "say a line of chat in a world", cmd_say)
    say.add_argument("world")
    say.add_argument("text")
    for name, help, run in (("watch", "print a world's events as JSON lines", cmd_watch),
                            ("record", "write a world's events as JSON lines to a new file", cmd_record)):
        sub = command(name, help, run)
        sub.add_argument("world")
        if name == "record":
            sub.add_argument("file")
        sub.add_argument("--kind", action="append", choices=_event_kinds(), metavar="KIND",
                         help="only events of this kind (Chat, AvatarAdded, ...); may be repeated")
        sub.add_argument("--count", type=int, metavar="N", help="stop after N events")
        sub.add_argument("--seconds", type=float, metavar="S", help="stop after S seconds")
    cell = command("cell", "list the objects of a cell (cells are 10 m across)", cmd_cell)
    cell.add_argument("world")
    cell.add_argument("x", type=int)
    cell.add_argument("z", type=int)
    build = command("build", "build an object; prints its id", cmd_build)
    build.add_argument("world")
    build.add_argument("model")
    for axis in "xyz":
        build.add_argument(axis, type=float)
    build.add_argument("--description")
    build.add_argument("--action")
    completion = command("completion", "print a shell completion script: eval \"$(zel completion bash)\"", None)
    completion.add_argument("shell", choices=["bash"])
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    parser = build_parser()
    words = sys.argv[1:] if argv is None else argv
    if any(w == "--password" or w.startswith("--password=") for w in words):
        # Said plainly, and before argparse would quote the next word back.
        print("zel: --password: a password is never taken from the command line, where every user of the "
              "machine sees it; use --password-file, ZEL_PASSWORD, the config file or the prompt", file=sys.stderr)
        return USAGE
    args = parser.parse_args(argv)
    out = sys.stdout
    try:
        if args.command == "completion":
            return cmd_completion(args, parser, out)
        for name in ("count", "seconds"):
            if getattr(args, name, None) is not None and not getattr(args, name) >= 0:
                parser.error(f"--{name} must not be negative")
        if not 0.001 <= args.timeout <= 86400:
            parser.error("--timeout must be from 0.001 to 86400 seconds")
        return args.run(args, Settings(args), out)
    except Failure as f:
        print(f"zel: {f}", file=sys.stderr)
        return f.code
    except BrokenPipeError:
        # The reader went away (zel watch | head): not a failure of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return OK
    except KeyboardInterrupt:
        return 130
    except ImportError as e:
        print(f"zel: {e}", file=sys.stderr)
        return FAILED


if __name__ == "__main__":
    sys.exit(main())
