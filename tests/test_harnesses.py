"""Cleaned-data queries under the harnesses that fake below requests.get: the
packages people use for it (responses, requests-mock, vcrpy) and two made by
hand. Nothing of theirs reads from a connection, so the module reads their
replies through .text, and each call gives what requests.get(url).text,
json.loads, list, np.array and .T give."""

import functools
import json

import pytest
import requests

from tests.support.http import RecordingServer
from tests.test_fast_reply import ROADS, outcome, read_directly, reply, rows

responses = pytest.importorskip("responses")
requests_mock = pytest.importorskip("requests_mock")
vcr = pytest.importorskip("vcr")

JSON = "application/json; charset=utf-8"


@functools.lru_cache(maxsize=None)
def body_of(size):
    """The reply of each size, made when a test first asks for it rather than
    in every test process as it collects the tests."""
    if size == "small":
        return reply(rows([1, 2.5, 3], [4, 5, 6])).encode()
    # Over a few MiB, as months of samples are.
    return reply(rows(*[[i + j / 8 for j in range(40000)] for i in range(30)])).encode()

# No server listens there: a harness that let a request through would fail.
ADDRESS = "harness.invalid"


def plain(road, body):
    return outcome(lambda: ROADS[road][1](body.decode("utf-8")))


class TextOnly:
    def __init__(self, text):
        self.text = text


class ContentAdapter(requests.adapters.BaseAdapter):
    """A transport adapter answering with a Response made of its content alone."""

    def __init__(self, body):
        super().__init__()
        self.body = body

    def send(self, request, **keywords):
        response = requests.Response()
        response.status_code = 200
        # The headers a server would send, and the encoding requests takes
        # from them; only the body has no connection behind it.
        response.headers["Content-Type"] = JSON
        response.headers["Content-Length"] = str(len(self.body))
        response.encoding = requests.utils.get_encoding_from_headers(response.headers)
        response._content = self.body
        response.url = request.url
        response.request = request
        return response

    def close(self):
        pass


@pytest.fixture(params=["responses", "requests-mock", "Session.request", "adapter"])
def harness(request, monkeypatch, config):
    """Sets up the named harness to answer every GET with a body; yields the
    function that does so."""
    config._CLEAN_IP = ADDRESS
    name = request.param
    if name == "responses":
        with responses.RequestsMock(assert_all_requests_are_fired=False) as mocked:
            yield lambda body: mocked.add(responses.GET, "http://%s/vumowebapi/vumotime/GetCleaningData" % ADDRESS,
                                          body=body, content_type=JSON)
    elif name == "requests-mock":
        with requests_mock.Mocker() as mocked:
            yield lambda body: mocked.get(requests_mock.ANY, content=body, headers={"Content-Type": JSON})
    elif name == "Session.request":
        def answer(body):
            monkeypatch.setattr(requests.Session, "request", lambda self, method, url, **kw: TextOnly(body.decode()))
        yield answer
    else:
        def answer(body):
            monkeypatch.setattr(requests.Session, "get_adapter", lambda self, url: ContentAdapter(body))
        yield answer


# Both roads read the reply alike; the large body once is enough.
CASES = [("query", "small"), ("info", "small"), ("query", "large")]


@pytest.mark.parametrize("road, size", CASES)
def test_a_harness_below_requests_get_gives_the_plain_result(gd, harness, road, size):
    body = body_of(size)
    harness(body)
    assert outcome(lambda: ROADS[road][0](gd)) == plain(road, body)


def test_a_harness_reply_is_read_by_the_reader(gd, harness):
    """Read through its text, the reply still becomes the array without a
    Python float per sample."""
    harness(body_of("small"))
    assert read_directly(ROADS["query"][0](gd))


@pytest.mark.parametrize("road, size", CASES)
def test_a_vcr_cassette_played_back_gives_the_plain_result(gd, config, tmp_path, road, size):
    body = body_of(size)
    server = RecordingServer().start()
    config._CLEAN_IP = server.address
    cassette = str(tmp_path / "cleaning.yaml")
    try:
        server.reply(body)
        with vcr.use_cassette(cassette, record_mode="once"):
            recorded = outcome(lambda: ROADS[road][0](gd))
    finally:
        server.stop()
    # The server is gone: only the cassette can answer now.
    with vcr.use_cassette(cassette, record_mode="none") as played:
        played_back = outcome(lambda: ROADS[road][0](gd))
        assert played.play_count == 1
    assert recorded == played_back == plain(road, body)


def test_a_refusal_under_a_harness_keeps_its_exception(gd, config):
    config._CLEAN_IP = ADDRESS
    refusal = json.dumps({"error": "constraint: expected a number or an item at 4", "status": 400})
    with responses.RequestsMock() as mocked:
        mocked.add(responses.GET, "http://%s/vumowebapi/vumotime/GetCleaningData" % ADDRESS, body=refusal,
                   status=400, content_type=JSON)
        with pytest.raises(KeyError) as raised:
            ROADS["query"][0](gd)
    assert raised.value.args == ("ClearData",)
    assert "answered HTTP 400 Bad Request; body: " + refusal in str(raised.value.__cause__)
