#!/usr/bin/python3
"""Proves that check_layers.py fails on each kind of violation it exists to catch.

Each case copies the build description and src/ into a scratch tree, plants one violation and
runs the check against it; the check must fail and name what was planted.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
CHECK = HERE / "check_layers.py"
CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"


def copy_tree(into):
    shutil.copytree(REPO / "src", into / "src", symlinks=True)
    shutil.copytree(REPO / "cmake", into / "cmake")
    shutil.copy(REPO / "CMakeLists.txt", into / "CMakeLists.txt")


def append(path, text):
    with open(path, "a", encoding="utf-8") as out:
        out.write(text)


def run_check(tree, work, dot=None):
    args = ["/usr/bin/python3", str(CHECK), "--source", str(tree), "--cmake", CMAKE,
            "--define", "KORDO_BUILD_TESTS=OFF"]
    args += ["--dot", str(dot)] if dot else ["--work", str(work)]
    return subprocess.run(args, capture_output=True, text=True)


# (what is planted, file below src/, text appended to it, what the report must say)
SOURCE_VIOLATIONS = [
    ("the services include the REST API", "services/TagService.cpp",
     '\n#include "api/Controller.h"\n', "kordo_services includes api/Controller.h of kordo_api"),
    ("a relative include climbs into the REST API", "core/tags/TagManager.cpp",
     '\n#include "../../api/Controller.h"\n', "kordo_tags includes api/Controller.h"),
    ("the WebSocket door reaches the tag manager", "websocket/WireFormat.cpp",
     '\n#include "core/tags/TagManager.h"\n', "includes core/tags/TagManager.h"),
    ("a notification pipeline reaches the tag manager", "notifications/NodeActions.cpp",
     '\n#include "core/tags/TagManager.h"\n', "includes core/tags/TagManager.h"),
    ("a REST controller reaches the write pipeline", "api/ControllerRegistry.cpp",
     '\n#include "services/TagWritePipeline.h"\n', "includes services/TagWritePipeline.h"),
    ("one REST area includes another's handlers", "api/alarms/AlarmController.cpp",
     '\n#include "api/tags/TagController.h"\n', "src/api/alarms includes api/tags/TagController.h of another area"),
    ("a REST area climbs into another by a relative include", "api/security/SecurityProfileController.cpp",
     '\n#include "../config/ConfigController.h"\n', "src/api/security includes api/config/ConfigController.h"),
    ("a feature reaches back into the bootstrap", "app/features/history/HistoryFeature.cpp",
     '\n#include "app/bootstrap/StartupSupport.h"\n',
     "src/app/features includes app/bootstrap/StartupSupport.h, which sits above it"),
    ("a feature climbs into the bootstrap by a relative include", "app/features/alarms/AlarmsWiring.cpp",
     '\n#include "../../bootstrap/KordoBootstrap.h"\n',
     "src/app/features includes app/bootstrap/KordoBootstrap.h, which sits above it"),
    ("the step runner reaches the features", "app/lifecycle/StepRunner.cpp",
     '\n#include "app/features/Feature.h"\n', "src/app/lifecycle includes app/features/Feature.h, which sits above it"),
    ("namespace-scope state in a script source", "scripting/NamedQueryRunner.cpp",
     "\nnamespace {\nint gPlantedCalls = 0;\n}\n", "process-wide state: int gPlantedCalls = 0;"),
    ("a function-local static in a driver", "drivers/DriverRegistry.cpp",
     "\nint plantedCount() {\n    static int calls = 0;\n    return ++calls;\n}\n", "static int calls = 0;"),
    ("a test hook in the core", "core/tags/TagManager.h",
     "\nvoid resetForTesting();\n", "a test hook"),
    ("an alarm type in the core's namespace", "alarms/AlarmClock.h",
     "\nnamespace arvane::core {\nstruct PlantedShelf {};\n}\n", "namespace arvane::core in src/alarms"),
    ("a helper nested into the REST API's namespace", "security/auth/Totp.cpp",
     "\nnamespace arvane {\nnamespace api {\nnamespace {\nint plantedDigits() { return 6; }\n}\n}\n}\n",
     "namespace arvane::api in src/security"),
    ("the gateway's entry code outside its folder's namespace", "app/KordoMain.h",
     "\nnamespace arvane {\nint plantedRun(int argc, char** argv);\n}\n", "namespace arvane in src/app"),
]

# (what is planted, the library call to change, its replacement, what the report must say)
GRAPH_VIOLATIONS = [
    ("a link cycle", "kordo_library(kordo_base src/core/base\n  DEPS ",
     "kordo_library(kordo_base src/core/base\n  DEPS kordo_tags ", "library cycle"),
    ("the security library reaches the web layer", "kordo_library(kordo_security src/security EXCLUDE jwt auth oidc\n  DEPS ",
     "kordo_library(kordo_security src/security EXCLUDE jwt auth oidc\n  DEPS kordo_web ", "kordo_security reaches kordo_web"),
    ("a library links one listed below it", "kordo_library(kordo_expression src/core/expression\n  DEPS ",
     "kordo_library(kordo_expression src/core/expression\n  DEPS kordo_tags ",
     "kordo_expression links kordo_tags, which comes after it"),
    ("a link beside the DEPS list", "kordo_library(kordo_project src/core/project\n  DEPS kordo_base)\n",
     "kordo_library(kordo_project src/core/project\n  DEPS kordo_base)\ntarget_link_libraries(kordo_project PUBLIC kordo_base)\n",
     "kordo_project links kordo_base outside its DEPS list"),
]


class CheckLayersFails(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kordo-layers-"))
        cls.clean = cls.scratch / "clean"
        copy_tree(cls.clean)
        # Only for its graph: whatever the tree holds today, each case must find what it planted.
        run_check(cls.clean, cls.scratch / "clean-work")
        cls.dot = cls.scratch / "clean-work" / "kordo.dot"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_each_planted_source_violation_fails(self):
        for name, file, text, expected in SOURCE_VIOLATIONS:
            with self.subTest(name):
                tree = self.scratch / ("planted-" + name.replace(" ", "-"))
                copy_tree(tree)
                append(tree / "src" / file, text)
                result = run_check(tree, None, dot=self.dot)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stdout)
                self.assertIn(file, result.stdout)

    def test_each_planted_link_violation_fails(self):
        for name, old, new, expected in GRAPH_VIOLATIONS:
            with self.subTest(name):
                tree = self.scratch / ("planted-" + name.replace(" ", "-"))
                copy_tree(tree)
                cmake_file = tree / "src" / "CMakeLists.txt"
                text = cmake_file.read_text()
                self.assertIn(old, text)
                cmake_file.write_text(text.replace(old, new, 1))
                result = run_check(tree, self.scratch / (tree.name + "-work"))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
