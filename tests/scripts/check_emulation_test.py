"""The emulation check on small planted trees: a tree whose sixteen-lane code the emulation header
maps passes; an unmapped AVX-512 name, a mapping to a function nobody defines and code built for
AVX-512 outside the header's sections fail, each printed with its file and line."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-emulation')

HEADER = """// The names, from SIMDe.
inline simde__m512 vexa_emu_maskz_loadu_ps(simde__mmask16 k, const void* p) { return {}; }
#define __m512 simde__m512
#define _mm512_add_ps simde_mm512_add_ps
#define _mm512_cmp_ps_mask simde_mm512_cmp_ps_mask
#define _mm512_maskz_loadu_ps vexa_emu_maskz_loadu_ps
"""

SIMDE = """typedef __m512 simde__m512;
SIMDE_FUNCTION_ATTRIBUTES
simde__m512
simde_mm512_add_ps (simde__m512 a, simde__m512 b) {
#define simde_mm512_cmp_ps_mask(a, b, imm8) simde_x(a, b, imm8)
"""

CLEAN = {
    'evaluator/emulate_avx512.h': HEADER,
    'evaluator/avx2_fma.h': '#define VEXA_AVX512F_FN __attribute__((target("avx2,fma,avx512f")))\n',
    'evaluator/k.cc': ('VEXA_AVX512F_BEGIN\n'
                       '// _mm512_undefined_ps would warn here.\n'
                       '__m512 f(const float* p) { return _mm512_add_ps(_mm512_maskz_loadu_ps(1, p), g("_mm512_set1_ps")); }\n'
                       'VEXA_AVX512F_END\n'),
    'evaluator/pool.cc': ('#if defined(__clang__) || defined(VEXA_EMULATE_AVX512)\n#define T\n#else\n'
                          '#define T [[gnu::target("avx512f")]]\n#endif\n'),
    'evaluator/CMakeLists.txt': 'add_library(k k.cc)  # no -mavx512f here\n',
}


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return root


def run(extra=None, simde=True):
    """The check on the clean tree with the files of `extra` (below src/) added."""
    files = {f'src/{p}': t for p, t in {**CLEAN, **(extra or {})}.items()}
    if simde:
        files['simde/x86/avx512.h'] = SIMDE
    root = tree(files)
    r = subprocess.run([sys.executable, CHECK, '--root', root, '--simde', os.path.join(root, 'simde')],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


class CheckEmulation(unittest.TestCase):
    def test_a_mapped_tree_passes(self):
        code, out = run()
        self.assertEqual(code, 0, out)
        self.assertIn('Every AVX-512 name of src/ is mapped in src/evaluator/emulate_avx512.h (4 names)', out)

    def test_each_escape_from_the_emulation_fails_naming_its_line(self):
        unmapped = 'is not mapped in src/evaluator/emulate_avx512.h: the emulated build cannot compile it'
        itself = 'for AVX-512 itself; the emulated build would run it on AVX2'
        cases = [
            # (what, planted files, the line printed)
            ('an unmapped intrinsic', {'vexa/q.cc': 'int x;\nauto m = _mm512_cmpgt_epi32_mask(a, b);\n'},
             f'src/vexa/q.cc:2: _mm512_cmpgt_epi32_mask {unmapped}'),
            ('an unmapped type', {'evaluator/d.h': '__m512d twice(__m512d v);\n'}, f'src/evaluator/d.h:1: __m512d {unmapped}'),
            ('a masked eight-lane form', {'evaluator/v.cc': 'r = _mm256_mask_blend_ps(k, a, b);\n'},
             f'src/evaluator/v.cc:1: _mm256_mask_blend_ps {unmapped}'),
            ('a compare into a mask', {'evaluator/v.cc': 'k = _mm256_cmp_ps_mask(a, b, 1);\n'},
             f'src/evaluator/v.cc:1: _mm256_cmp_ps_mask {unmapped}'),
            ('a mask register operation', {'evaluator/v.cc': 'k = _kand_mask16(a, b);\n'},
             f'src/evaluator/v.cc:1: _kand_mask16 {unmapped}'),
            ('a builtin', {'evaluator/v.cc': 'v = __builtin_ia32_addps512_mask(a, b, c, k, 4);\n'},
             f'src/evaluator/v.cc:1: __builtin_ia32_addps512_mask {unmapped}'),
            ('a target attribute', {'vexa/q.cc': '\n__attribute__((target("avx512f"))) int f();\n'},
             f'src/vexa/q.cc:2: compiles {itself}'),
            ('a target pragma', {'vexa/q.cc': '#pragma GCC target("avx2,avx512f,avx512bw")\n'},
             f'src/vexa/q.cc:1: compiles {itself}'),
            ('a target under another condition', {'vexa/q.cc': '#if defined(__x86_64__)\n[[gnu::target("avx512f")]] '
                                                                'int f();\n#endif\n'},
             f'src/vexa/q.cc:2: compiles {itself}'),
            ('a compiler option', {'vexa/CMakeLists.txt': 'set_source_files_properties(q.cc PROPERTIES\n'
                                                          '  COMPILE_OPTIONS -mavx512f)\n'},
             f'src/vexa/CMakeLists.txt:2: builds {itself}'),
            ('a mapping to nothing', {'evaluator/emulate_avx512.h': HEADER + '#define _mm512_cvtps_pd simde_mm512_cvtps_pd\n'},
             'src/evaluator/emulate_avx512.h:7: maps _mm512_cvtps_pd to simde_mm512_cvtps_pd, which neither the header '
             'nor SIMDe defines'),
        ]
        for what, extra, line in cases:
            with self.subTest(what):
                code, out = run(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(line, out)
                self.assertIn('1 problem(s) keep the sixteen-lane kernels from the emulated build', out)

    def test_without_simde_it_says_what_to_install(self):
        code, out = run(simde=False)
        self.assertNotEqual(code, 0)
        self.assertIn('(apt-get install libsimde-dev, or --simde DIR)', out)


if __name__ == '__main__':
    unittest.main()
