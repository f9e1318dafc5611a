# SPDX-License-Identifier: Apache-2.0
"""A world's crowd for Locust: bots arrive, walk, chat, build and remove, look at cells.

    locust -f loadtest/locustfile.py --host localhost:6670 -u 200 -r 10 --zel-world Arena

Bots arrive at Locust's spawn rate (-r, bots per second) up to its user
count (-u). Each bot enters the world, walks at random within the walking
area one step per --move-every seconds, and on its own timers chats (its
round trip to another bot is measured), builds an object then changes it
then removes it, looks at the cell it stands in, queries the terrain tile
below it, asks for a user's attributes, and now and then leaves and enters
again. Every timer is a mean: each wait is drawn between half and one and a
half of it, so bots do not act in step; 0 turns an action off.

Options (or the environment variables named; zel.locust adds --zel-world,
--zel-account-prefix, --zel-password and --zel-accounts-per-worker):

  --walk-area X0,Z0,X1,Z1   ZEL_WALK_AREA     rectangle the bots walk in (-50,-50,50,50)
  --step UNITS              ZEL_STEP          length of one step (2)
  --move-every SECONDS      ZEL_MOVE_EVERY    one step each (1)
  --chat-every SECONDS      ZEL_CHAT_EVERY    one chat line each (20)
  --build-every SECONDS     ZEL_BUILD_EVERY   one of add, change, delete in turn (30)
  --look-every SECONDS      ZEL_LOOK_EVERY    one cell query (10)
  --terrain-every SECONDS   ZEL_TERRAIN_EVERY one terrain query (60)
  --profile-every SECONDS   ZEL_PROFILE_EVERY one user-attributes query (60)
  --rejoin-every SECONDS    ZEL_REJOIN_EVERY  leave and enter again (300)
  --model NAME              ZEL_MODEL         model of the objects built (crate.rwx)
"""
from __future__ import annotations

import math
import random
import time
from typing import Any

from locust import events, task

from zel.locust import ZelUser

TIMERS = ("move", "chat", "build", "look", "terrain", "profile", "rejoin")
ACTIONS = {"move": "walk", "chat": "chat", "build": "build", "look": "look", "terrain": "terrain",
           "profile": "profile", "rejoin": "rejoin"}


@events.init_command_line_parser.add_listener
def _options(parser: Any) -> None:
    group = parser.add_argument_group("scenario", "the crowd's behaviour (loadtest/locustfile.py)")
    group.add_argument("--walk-area", env_var="ZEL_WALK_AREA", default="-50,-50,50,50",
                       help="X0,Z0,X1,Z1: the rectangle the bots walk in")
    group.add_argument("--step", env_var="ZEL_STEP", type=float, default=2.0, help="units per step")
    for name, default in (("move", 1.0), ("chat", 20.0), ("build", 30.0), ("look", 10.0), ("terrain", 60.0),
                          ("profile", 60.0), ("rejoin", 300.0)):
        group.add_argument(f"--{name}-every", env_var=f"ZEL_{name.upper()}_EVERY", type=float, default=default,
                           help=f"mean seconds between two {name} actions of a bot (0: never)")
    group.add_argument("--model", env_var="ZEL_MODEL", default="crate.rwx", help="model of the objects built")


def _area(text: str) -> tuple[float, float, float, float]:
    x0, z0, x1, z1 = (float(v) for v in text.split(","))
    return min(x0, x1), min(z0, z1), max(x0, x1), max(z0, z1)


class Visitor(ZelUser):
    """One member of the crowd."""

    def on_start(self) -> None:
        o = self.environment.parsed_options
        self.rng = random.Random()
        self.area = _area(o.walk_area)
        self.step = o.step
        self.model = o.model
        x0, z0, x1, z1 = self.area
        self.x, self.z = self.rng.uniform(x0, x1), self.rng.uniform(z0, z1)
        self.heading = self.rng.uniform(0, 2 * math.pi)
        self.every = {name: getattr(o, f"{name}_every") for name in TIMERS}
        now = time.monotonic()
        self.due = {name: now + self._interval(name) for name in TIMERS}
        self.built: int = 0
        self.build_stage = 0
        super().on_start()

    def _interval(self, name: str) -> float:
        mean = self.every[name]
        return self.rng.uniform(0.5 * mean, 1.5 * mean) if mean > 0 else math.inf

    def wait_time(self) -> float:
        return max(0.0, min(self.due.values()) - time.monotonic())

    @task
    def act(self) -> None:
        self.ensure_in_world()
        now = time.monotonic()
        for name in TIMERS:
            if self.due[name] <= now:
                self.due[name] = now + self._interval(name)
                getattr(self, ACTIONS[name])()

    def walk(self) -> None:
        x0, z0, x1, z1 = self.area
        self.heading += self.rng.uniform(-0.6, 0.6)
        x, z = self.x + self.step * math.cos(self.heading), self.z + self.step * math.sin(self.heading)
        if not (x0 <= x <= x1 and z0 <= z <= z1):
            self.heading += math.pi  # turn back at the edge
            x, z = min(max(x, x0), x1), min(max(z, z0), z1)
        self.x, self.z = x, z
        self.move(x, 0.0, z, yaw=math.degrees(self.heading) % 360)

    def chat(self) -> None:
        self.say(f"{self.account} at ({self.x:.0f}, {self.z:.0f})")

    def build(self) -> None:
        # Each bot keeps at most one object: add it, move it, remove it.
        if self.build_stage == 0:
            self.built = self.add_object(self.model, self.x, 0.0, self.z, description=self.account)
        elif self.build_stage == 1:
            self.change_object(self.built, self.model, self.x, 0.5, self.z, description=self.account)
        else:
            # Forgotten first: a bot stopped while the delete is on its way
            # must not delete it again from on_stop.
            built, self.built = self.built, 0
            self.delete_object(built)
        self.build_stage = (self.build_stage + 1) % 3

    def look(self) -> None:
        self.query_cell(math.floor(self.x / 10), math.floor(self.z / 10))

    def terrain(self) -> None:
        self.query_terrain(math.floor(self.x / 320), math.floor(self.z / 320))

    def profile(self) -> None:
        self.user_attributes()

    def rejoin(self) -> None:
        self.leave()
        self.ensure_in_world()

    def on_stop(self) -> None:
        if self.built and self.in_world:
            try:
                self.delete_object(self.built)
            except Exception:  # noqa: BLE001 - already reported; the bot is going anyway
                pass
        super().on_stop()

