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
from tests.support.replies import ROADS, outcome, read_directly, reply, rows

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
def responses_made(monkeypatch):
    """Every requests.Response made, in a list. Its class's text and content
    stay its own: a script that replaces them is served as Python serves it."""
    made = []
    init = requests.models.Response.__init__

    def recorded(response):
        init(response)
        made.append(response)

    monkeypatch.setattr(requests.models.Response, "__init__", recorded)
    return made


def test_a_harness_reply_is_read_by_the_reader(gd, harness, request, responses_made):
    """The reply becomes the array without a Python float per sample: read
    as it arrives where the harness's body is behind urllib3's response (no
    copy of the whole body as content or text), else through its text."""
    harness(body_of("large"))
    assert read_directly(ROADS["query"][0](gd))
    if HARNESSES[request.node.callspec.params["harness"]]:
        assert responses_made and all(response._content is False for response in responses_made)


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


def rewritten_text(original, calls):
    return property(lambda response: original.fget(response).replace("1, 2", "7, 8"))


def rewritten_content(original, calls):
    return property(lambda response: original.fget(response).replace(b"1, 2", b"7, 8"))


def rewritten_pieces(original, calls):
    """Each call's arguments recorded too: the script's iter_content is
    called as Python code calls it, for the pieces it asks for."""
    def iter_content(response, *args, **keywords):
        calls.append((args, keywords))
        for piece in original(response, *args, **keywords):
            yield piece.replace(b"1, 2", b"7, 8")
    return iter_content


# What a script may put on requests' Response in place of how it reads every
# body: the reply then reads as the script's Response reads it.
REWRITTEN = {"text": rewritten_text, "content": rewritten_content, "iter_content": rewritten_pieces}
REWRITABLE = reply(rows([1, 2])).encode()


def read_as_rewritten(gd, monkeypatch, attribute, road, answer):
    """The module's outcome and the plain route's, with `attribute` of
    requests' Response rewriting "1, 2" as "7, 8"; `answer()` queues the reply
    and gives the address the plain route asks."""
    untouched = (answer(), ROADS[road][0](gd))[1]
    assert read_directly(untouched[0] if road == "info" else untouched)
    calls = []
    monkeypatch.setattr(requests.models.Response, attribute,
                        REWRITTEN[attribute](vars(requests.models.Response)[attribute], calls))
    module = outcome(lambda: (answer(), ROADS[road][0](gd))[1]), list(calls)
    del calls[:]
    plain = outcome(lambda: ROADS[road][1](requests.get(answer()).text)), list(calls)
    assert plain[0] != outcome(lambda: untouched)
    return module, plain


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("attribute", REWRITTEN)
def test_a_response_class_that_reads_otherwise_from_a_server_reads_as_python_reads_it(gd, cleaning_service,
                                                                                      monkeypatch, attribute, road):
    def answer():
        cleaning_service.reply(REWRITABLE)
        return "http://%s/" % cleaning_service.address

    module, plain = read_as_rewritten(gd, monkeypatch, attribute, road, answer)
    assert module == plain


@pytest.mark.parametrize("harness", [name for name, behind in HARNESSES.items() if behind], indirect=True)
@pytest.mark.parametrize("attribute", REWRITTEN)
def test_a_response_class_that_reads_otherwise_behind_a_package_reads_as_python_reads_it(gd, harness, monkeypatch,
                                                                                        attribute):
    def answer():
        harness(REWRITABLE)
        return "http://%s/vumowebapi/vumotime/GetCleaningData" % ADDRESS

    module, plain = read_as_rewritten(gd, monkeypatch, attribute, "query", answer)
    assert module == plain
