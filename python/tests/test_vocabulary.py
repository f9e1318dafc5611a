# SPDX-License-Identifier: Apache-2.0
"""The package against docs/vocabulary.json: every concept of the header
under the name the table gives it, with the fields it lists, in order."""
from __future__ import annotations

import dataclasses
import importlib.util
import json

import pytest

import zel
import zel.aio
import zel.green

from conftest import DevServer, SOURCE

VOCABULARY = json.loads((SOURCE / "docs" / "vocabulary.json").read_text())
CLIENTS = [zel.Client, zel.aio.AsyncClient, zel.green.GreenClient]
# Rows whose Python form is not a method of every client.
NOT_METHODS = {"zel_create", "zel_wait", "zel_error_detail", "zel_result_text", "zel_version_text"}


@pytest.mark.parametrize("row", [r for r in VOCABULARY["requests"] if r["c"] not in NOT_METHODS],
                         ids=lambda r: r["c"])
@pytest.mark.parametrize("client", CLIENTS, ids=lambda c: c.__name__)
def test_every_request_is_a_method_of_every_client(row, client):
    assert callable(getattr(client, row["python"], None)), f"{client.__name__}.{row['python']} ({row['c']})"


def test_the_rest_of_the_requests_and_the_client():
    assert callable(zel.Client.wait) and callable(zel.Client.run)
    assert zel.result_text(14) == zel.result_text(zel.Result.NOT_FOUND) and zel.result_text(14) != zel.result_text(9)
    assert zel.version_text()
    assert zel.ZelError(14, "not found", "no such object").detail == "no such object"
    with zel.Client() as bot:
        for row in VOCABULARY["client"]:
            name = row["python"]
            if row["python_form"] in ("attribute", "property") or row["python_form"].startswith("attribute"):
                assert hasattr(bot, name), name
            elif "Client only" in row["python_form"]:
                assert callable(getattr(zel.Client, name)), name
            else:
                for client in CLIENTS:
                    assert callable(getattr(client, name)), f"{client.__name__}.{name}"


def _fields(cls) -> list[str]:
    assert dataclasses.is_dataclass(cls), cls
    return [f.name for f in dataclasses.fields(cls)]


@pytest.mark.parametrize("row", VOCABULARY["events"] + VOCABULARY["values"], ids=lambda r: r["python"])
def test_events_and_values_have_the_tables_fields(row):
    assert _fields(getattr(zel, row["python"])) == [f["python"] for f in row["fields"]]


def test_every_event_of_the_header_has_its_class():
    named = {row["c"] for row in VOCABULARY["events"]}
    assert {f"ZEL_EVENT_{e.name}" for e in zel.Event} <= named


@pytest.mark.parametrize("row", VOCABULARY["errors"], ids=lambda r: r["python"])
def test_each_code_raises_its_class(row):
    cls = getattr(zel, row["python"])
    assert issubclass(cls, zel.ZelError)
    for code in row["codes"]:
        assert zel.Result[code["name"]] == code["value"]
        error = zel.error_for(code["value"], "what", "why", "op")
        assert type(error) is cls and error.code == code["value"] and error.detail == "why"


def test_every_result_code_has_one_class():
    listed = [c["value"] for row in VOCABULARY["errors"] for c in row["codes"]]
    assert sorted(listed) == sorted(r.value for r in zel.Result if r != zel.Result.SUCCESS)


def test_errors_are_also_pythons_own_kinds():
    # An "except TimeoutError" or "except ValueError" written without zel in mind still catches them.
    assert issubclass(zel.TimeoutError, TimeoutError) and issubclass(zel.ConnectionError, ConnectionError)
    assert issubclass(zel.InvalidArgumentError, ValueError)
    assert issubclass(zel.UnsupportedError, NotImplementedError)


def test_the_same_failures_reach_python_with_their_class(server: DevServer):
    with zel.Client() as bot:
        with pytest.raises(zel.ConnectionError):
            bot.connect("localhost", 1)
        bot.connect("localhost", server.port)
        with pytest.raises(zel.LoginError) as wrong:
            bot.login("alice", "wrong")
        assert wrong.value.code == zel.Result.INVALID_LOGIN
        bot.login("alice", "alice-pw")
        with pytest.raises(zel.RefusedError):
            bot.enter("Atlantis")
        bot.enter("Harbour")
        with pytest.raises(zel.NotFoundError):
            bot.get_object(987654)
    with pytest.raises(zel.ClosedError) as closed:
        bot.say("gone")
    assert closed.value.code == zel.Result.INVALID_INDEX


def test_the_document_is_made_from_the_table():
    spec = importlib.util.spec_from_file_location("gen_vocabulary", SOURCE / "docs" / "gen_vocabulary.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    assert (SOURCE / "docs" / "vocabulary.md").read_text() == generator.render(VOCABULARY)
