"""The layering check on small planted trees: a tree that keeps the order passes, and an
upward include, a stand-in reached from outside its bridges, a folder in no layer and an
include between sibling modules that the modules line does not allow fail, each printed
with its file and line; below tests/, an include of another test folder than tests/common
fails."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-layers')

LAYERS = """# lowest first
low: base
mods-common: mods/common
mid: middle middle/sub mods
high: top
modules mods: conv -> reduce
apart outside <- top
"""


def tree(files):
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, 'scripts'))
    with open(os.path.join(root, 'scripts', 'layers'), 'w') as f:
        f.write(LAYERS)
    for path, text in files.items():
        full = os.path.join(root, 'src', path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return root


def run(root):
    r = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
    return r.returncode, r.stdout


def run_planted(extra):
    """The check on the clean tree with the files of `extra` added."""
    return run(tree({**CLEAN, **extra}))


CLEAN = {
    'base/a.h': '#pragma once\n',
    'middle/m.h': '#include "base/a.h"\n',
    'middle/m.cc': '#include "m.h"\n#include <vector>\n#include "middle/sub/s.h"\n',
    'middle/sub/s.h': '#include "middle/m.h"\n',
    'top/t.cc': '#include "middle/m.h"\n#include "outside/o.h"\n',
    'outside/o.h': '#include "top/t.h"\n',
    'mods/common/c.h': '#include "base/a.h"\n',
    'mods/reduce/r.h': '#include "mods/common/c.h"\n#include "r_internal.h"\n',
    'mods/reduce/r_internal.h': '#pragma once\n',
    'mods/conv/c.cc': '#include "mods/reduce/r.h"\n#include "middle/m.h"\n',
    'mods/tables.cc': '#include "mods/conv/c.h"\n',
    'mods/conv/c.h': '#pragma once\n',
}


class CheckLayers(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        code, out = run(tree(CLEAN))
        self.assertEqual(code, 0, out)
        self.assertIn('keep the order of layers', out)

    def test_a_planted_upward_include_fails_naming_it(self):
        code, out = run_planted({'base/b.cc': '// a helper\n#include "base/a.h"\n#include "middle/m.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn('src/base/b.cc:3: includes "middle/m.h": layer "mid" (middle) is above layer "low" (base)', out)
        self.assertIn('1 include(s) break the order', out)

    def test_a_sub_folder_belongs_to_its_own_entry(self):
        code, out = run_planted({'base/c.h': '#include "middle/sub/s.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn('src/base/c.h:1: includes "middle/sub/s.h": layer "mid" (middle/sub)', out)

    def test_a_stand_in_outside_its_bridges_and_an_unlisted_folder_fail(self):
        code, out = run_planted({'middle/x.cc': '#include "outside/o.h"\n', 'stray/y.cc': '#include "base/a.h"\n'})
        self.assertEqual(code, 1, out)
        self.assertIn('src/middle/x.cc:1: includes "outside/o.h", a stand-in that only its bridges (top) may include', out)
        self.assertIn('src/stray/y.cc: the folder is in no layer', out)

    def test_sibling_modules_include_only_the_listed_pairs(self):
        cases = [
            # (what, planted files, the line printed or None when the tree passes)
            ('the listed pair, conv reading reduce', {}, None),
            ('the reverse of the listed pair', {'mods/reduce/back.cc': '#include <map>\n#include "mods/conv/c.h"\n'},
             'src/mods/reduce/back.cc:2: includes "mods/conv/c.h": the module "reduce" may not include its sibling '
             '"conv" of mods (allowed: conv -> reduce)'),
            ('a pair not listed', {'mods/swap/s.cc': '#include "mods/reduce/r.h"\n'},
             'src/mods/swap/s.cc:1: includes "mods/reduce/r.h": the module "swap" may not include its sibling '
             '"reduce" of mods (allowed: conv -> reduce)'),
            ('the common bottom reading a module', {'mods/common/up.h': '#include "mods/reduce/r.h"\n'},
             'src/mods/common/up.h:1: includes "mods/reduce/r.h": layer "mid" (mods) is above layer '
             '"mods-common" (mods/common)'),
        ]
        for what, extra, line in cases:
            with self.subTest(what):
                code, out = run_planted(extra)
                if line is None:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(line, out)
                    self.assertIn('1 include(s) break the order', out)

    def test_the_project_layers_keep_rule_modules_below_the_engine(self):
        # The project's own layers file on a planted tree: a rule module may read rules-common,
        # never the engine, the registry or the pruner.
        layers = os.path.join(os.path.dirname(CHECK), 'layers')
        root = tempfile.mkdtemp()
        files = {
            'vexa/rules/common/rule.h': '#pragma once\n',
            'vexa/rules/reduce/fine.cc': '#include "vexa/rules/common/rule.h"\n',
            'vexa/opt_engine/rule_engine.h': '#include "vexa/rules/common/rule.h"\n',
            'vexa/rule_table/rule_table.h': '#pragma once\n',
            'vexa/pruner/pruner.h': '#pragma once\n',
        }
        bad = {'vexa/rules/conv/a.cc': 'vexa/opt_engine/rule_engine.h', 'vexa/rules/swap/b.cc': 'vexa/rule_table/rule_table.h',
               'vexa/rules/norm/c.cc': 'vexa/pruner/pruner.h'}
        for path, text in {**files, **{p: f'#include "{h}"\n' for p, h in bad.items()}}.items():
            full = os.path.join(root, 'src', path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, '--root', root, '--layers', layers], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        for path, header in bad.items():
            self.assertIn(f'src/{path}:1: includes "{header}"', r.stdout)
        self.assertNotIn('fine.cc', r.stdout)
        self.assertIn('3 include(s) break the order', r.stdout)

    def test_a_malformed_modules_line_is_refused(self):
        root = tree(CLEAN)
        with open(os.path.join(root, 'scripts', 'layers'), 'a') as f:
            f.write('modules mods: conv reduce\n')
        r = subprocess.run([sys.executable, CHECK, '--root', root], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn('"conv reduce" is no pair "<module> -> <module>"', r.stderr)

    def test_a_test_includes_its_own_folder_and_tests_common_alone(self):
        root = tree(CLEAN)
        files = {
            'common/kit.h': '#pragma once\n',
            'session/own.h': '#pragma once\n',
            'session/a_test.cc': '#include "own.h"\n#include "../common/kit.h"\n#include "middle/m.h"\n',
            'rules/conv/b_test.cc': '#include "../../common/kit.h"\n#include "../rule_kit.h"\n',
            'rules/rule_kit.h': '#pragma once\n',
        }
        for path, text in files.items():
            full = os.path.join(root, 'tests', path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)
        code, out = run(root)
        self.assertEqual(code, 0, out)
        os.makedirs(os.path.join(root, 'tests', 'quantizer'))
        with open(os.path.join(root, 'tests', 'quantizer', 'c_test.cc'), 'w') as f:
            f.write('#include <vector>\n#include "../session/own.h"\n')
        code, out = run(root)
        self.assertEqual(code, 1, out)
        self.assertIn('tests/quantizer/c_test.cc:2: includes "../session/own.h" of the test folder tests/session: a '
                      'kit that two test folders share lives in tests/common', out)
        self.assertIn('1 include(s) of tests/ reach another test folder', out)


if __name__ == '__main__':
    unittest.main()
