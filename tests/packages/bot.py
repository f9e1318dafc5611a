# SPDX-License-Identifier: Apache-2.0
"""The C bot's meeting with the installed Python package:
    /usr/bin/python3 bot.py HOST PORT USER PASSWORD WORLD PEER PKI_DIR
Also fails when zel or its library is not the system's."""
import sys
import time
from pathlib import Path

import zel


def main() -> int:
    host, port, user, password, world, peer, pki = sys.argv[1:]
    where = Path(zel.__file__).resolve()
    if not str(where).startswith("/usr/lib/python3/dist-packages/"):
        print(f"bot.py: zel imported from {where}, not the system's package", file=sys.stderr)
        return 1
    line, expected = f"hello from {user}", f"hello from {peer}"
    heard = False
    with zel.Client(application="package-test") as bot:
        @bot.on(zel.AvatarAdded)
        def greet(avatar: zel.AvatarAdded) -> None:
            bot.say(line)

        @bot.on(zel.Chat)
        def listen(chat: zel.Chat) -> None:
            nonlocal heard
            heard = heard or (chat.name == peer and chat.message == expected)

        bot.set_trust(zel.TrustChain.UNIVERSE, Path(pki, "universe-bundle.pem").read_text())
        bot.set_trust(zel.TrustChain.WORLD, Path(pki, "world-bundle.pem").read_text())
        bot.connect(host, int(port))
        bot.login(user, password)
        bot.enter(world)
        bot.say(line)
        said = time.monotonic()
        deadline = said + 30
        while not heard and time.monotonic() < deadline:
            bot.wait(1.0)
            # wait returns at every arrival: once a second, or two bots flood each other.
            if time.monotonic() - said >= 1.0:
                said = time.monotonic()
                bot.say(line)
        bot.wait(1.0)
    if not heard:
        print(f"bot.py {user}: never heard {peer}", file=sys.stderr)
        return 1
    print(f"{user} heard {peer}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
