#!/usr/bin/env python3
"""What tests/scripts/layers reports, on a small tree of two layers."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

LAYERS = pathlib.Path(__file__).resolve().parent / "layers"

ARCHITECTURE = """# Architecture

## Layers

```
high      the top
low       the bottom
```

| area | folder | layer | what |
|---|---|---|---|
| top | `src/top/` | high | The upper area. |
| bottom | `src/bottom/` | low | The lower area. |
| left | `src/left/` | low | A second lower area. |
| right | `src/right/` | low | A third lower area. |
"""

# A tree that keeps its layers: the top includes and links the bottom.
TREE = {
    "ARCHITECTURE.md": ARCHITECTURE,
    "src/CMakeLists.txt": "add_subdirectory(bottom)\nadd_subdirectory(top)\n",
    "src/bottom/CMakeLists.txt": "nolm_area(bottom DEPS Boost::headers)\n",
    "src/bottom/bottom.h": "#pragma once\n",
    "src/top/CMakeLists.txt": (
        "nolm_area(top DEPS nolm_bottom Boost::headers)\n"
        "add_executable(nolm-top main.cpp)\n"
        "target_link_libraries(nolm-top PRIVATE nolm_top nolm_bottom -lm)\n"),
    "src/top/top.h": '#pragma once\n#include "bottom/bottom.h"\n',
    "src/left/CMakeLists.txt": "nolm_area(left DEPS nolm_bottom)\n",
    "src/right/CMakeLists.txt": "nolm_area(right DEPS nolm_left nolm_bottom)\n",
}

LOW_LIST = "src/bottom/CMakeLists.txt"
CLIMB = "src/bottom/CMakeLists.txt (low) links nolm_top of src/top (high), a higher layer"

# (what is changed in the tree, what the report says, or None for no report)
CASES = [
    ({}, None),
    ({"src/bottom/bottom.cpp": '#include "top/top.h"\n'},
     "src/bottom/bottom.cpp (low) includes src/top/top.h (high), a higher layer"),
    ({"src/bottom/bottom.h": '#pragma once\n#include "../top/top.h"\n'},
     "src/bottom/bottom.h (low) includes src/top/top.h (high), a higher layer"),
    ({LOW_LIST: "nolm_area(bottom DEPS Boost::headers nolm_top)\n"}, CLIMB),
    ({LOW_LIST: "nolm_area(bottom DEPS Boost::headers\n  PRIVATE_DEPS nolm_top\n  ALONE a.cpp)\n"},
     CLIMB),
    ({LOW_LIST: "nolm_area(bottom)\nadd_library(nolm_bottom_extra STATIC extra.cpp)\n"
                "target_link_libraries(nolm_bottom_extra PUBLIC nolm_bottom PRIVATE nolm_top)\n"},
     CLIMB),
    ({LOW_LIST: "nolm_area(bottom)\nforeach(program a b)\n"
                "  target_link_libraries(${program} PRIVATE nolm_top)\nendforeach()\n"},
     CLIMB),
    ({LOW_LIST: 'nolm_area(bottom DEPS Boost::headers)  # not nolm_top\n'
                'message("target_link_libraries(nolm_bottom nolm_top)")\n'}, None),
    ({"src/top/CMakeLists.txt": "nolm_area(top DEPS nolm_botom)\n"},
     "src/top/CMakeLists.txt links nolm_botom, which no CMakeLists.txt defines"),
    # Areas of one layer may link each other in a chain, never in a circle.
    ({"src/bottom/CMakeLists.txt": "nolm_area(bottom DEPS nolm_right)\n"},
     "a circle of links inside the low layer: src/bottom -> src/right -> src/bottom"),
    ({"src/left/CMakeLists.txt": "nolm_area(left DEPS nolm_bottom)\n"
                                 "target_link_libraries(nolm_left PRIVATE nolm_right)\n"},
     "a circle of links inside the low layer: src/left -> src/right -> src/left"),
    ({"src/left/CMakeLists.txt": "nolm_area(left DEPS nolm_bottom)\n"
                                 "add_library(nolm_left_extra STATIC e.cpp)\n"
                                 "target_link_libraries(nolm_left_extra PRIVATE nolm_left)\n"},
     None),
    ({"src/other/other.h": "#pragma once\n"},
     "src/other/other.h: its folder has no row in the areas table"),
    ({"src/other/CMakeLists.txt": "add_library(nolm_other STATIC other.cpp)\n"},
     "src/other/CMakeLists.txt: its folder has no row in the areas table"),
]


def report(changes):
    with tempfile.TemporaryDirectory(prefix="nolm-layers-") as folder:
        root = pathlib.Path(folder)
        for rel, text in {**TREE, **changes}.items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        done = subprocess.run([sys.executable, str(LAYERS), str(root)], capture_output=True,
                              text=True, check=False)
        return done.returncode, done.stdout


class Layers(unittest.TestCase):
    def test_cases(self):
        for changes, said in CASES:
            with self.subTest(changes=changes):
                code, out = report(changes)
                if said is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(said, out.splitlines())


if __name__ == "__main__":
    unittest.main()
