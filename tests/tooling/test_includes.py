"""The includes of src/get_data run one way, from the public functions
down to the shared mechanics (tools/includes.py draws them and names the
levels), and the check itself catches an include that runs otherwise."""

import pytest

from tools import includes


def test_no_include_of_the_module_runs_up_sideways_or_in_a_loop():
    edges = includes.includes()
    assert edges, "no include found under %s" % includes.SOURCES
    assert includes.wrong_way(edges) + includes.cycles(edges) == []


@pytest.mark.parametrize("files, fault", [
    ({"common/http.h": '#include "common/namespace.h"', "historian/get_now_data.cpp": '#include "common/http.h"',
      "module/module.cpp": '#include "historian/functions.h"'}, None),
    ({"common/http.h": '#include "module/namespace.h"'}, "runs up from common to module"),
    ({"historian/reply/reader.h": '#include "historian/cleaning_service.h"'},
     "runs up from historian/reply to historian"),
    ({"store/get_model_info.cpp": '#include "cleaning/limit_check.h"'}, "runs sideways from store to cleaning"),
    ({"extra/piece.cpp": '#include "common/ref.h"'}, "folder extra has no level"),
    ({"historian/reply/grammar.h": '#include "historian/reply/reader.h"',
      "historian/reply/reader.cpp": '#include "historian/reply/grammar.h"'}, "closes a loop"),
])
def test_the_check_names_each_include_that_runs_the_wrong_way(tmp_path, files, fault):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n%s\n" % text, encoding="utf-8")
    edges = includes.includes(str(tmp_path))
    reasons = [reason for _, _, reason in includes.wrong_way(edges) + includes.cycles(edges)]
    if fault is None:
        assert reasons == []
    else:
        assert reasons and all(fault in reason for reason in reasons)
