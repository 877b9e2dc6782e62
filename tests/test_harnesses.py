"""Cleaned-data queries under the harnesses that fake below requests.get: the
packages people use for it (responses, requests-mock, vcrpy) and two made by
hand. Where a package puts a body of its own behind urllib3's response
(responses, requests-mock), the module reads it as it reads a connection's,
in the pieces of iter_content; a response of any other kind (vcrpy's own
stub, the ones made by hand) it reads through .text. Each call gives what
requests.get(url).text, json.loads, list, np.array and .T give."""

import functools
import gzip
import json
import zlib

import pytest
import requests

from tests.support.http import RecordingServer
from tests.test_fast_reply import ROADS, outcome, read_directly, reply, rows

# On every version of the matrix: the releases of the test doubles that install on each version.
pytestmark = pytest.mark.versions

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


# The harnesses, and whether each puts its body behind urllib3's response.
HARNESSES = {"responses": True, "requests-mock": True, "Session.request": False, "adapter": False}


@pytest.fixture(params=list(HARNESSES))
def harness(request, monkeypatch, config):
    """Sets up the named harness to answer every GET with a body (and, for
    the packages, more headers); yields the function that does so."""
    config._CLEAN_IP = ADDRESS
    name = request.param
    if name == "responses":
        with responses.RequestsMock(assert_all_requests_are_fired=False) as mocked:
            yield lambda body, headers=None: mocked.add(
                responses.GET, "http://%s/vumowebapi/vumotime/GetCleaningData" % ADDRESS, body=body,
                content_type=JSON, **({"headers": headers} if headers else {}))
    elif name == "requests-mock":
        with requests_mock.Mocker() as mocked:
            yield lambda body, headers=None: mocked.get(requests_mock.ANY, content=body,
                                                         headers=dict(headers or {}, **{"Content-Type": JSON}))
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


@pytest.fixture
def texts_read(monkeypatch):
    """The responses whose .text is read, in a list."""
    read = []
    text = requests.models.Response.text

    def recorded(response):
        read.append(response)
        return text.fget(response)

    monkeypatch.setattr(requests.models.Response, "text", property(recorded))
    return read


def test_a_harness_reply_is_read_by_the_reader(gd, harness, request, texts_read):
    """The reply becomes the array without a Python float per sample: read
    as it arrives where the harness's body is behind urllib3's response (no
    copy of the whole body as text), else through its text."""
    harness(body_of("large"))
    assert read_directly(ROADS["query"][0](gd))
    if HARNESSES[request.node.callspec.params["harness"]]:
        assert texts_read == []


@pytest.mark.parametrize("harness", [name for name, behind in HARNESSES.items() if behind], indirect=True)
@pytest.mark.parametrize("coding, pack", [("gzip", gzip.compress), ("deflate", zlib.compress)])
def test_a_compressed_body_behind_a_package_is_decoded_as_requests_decodes_it(gd, harness, coding, pack):
    body = body_of("large")
    harness(pack(body), {"Content-Encoding": coding})
    assert outcome(lambda: ROADS["query"][0](gd)) == plain("query", body)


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
