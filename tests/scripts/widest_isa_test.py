"""scripts/test's reading of the processor flags, which decides how the kernels' and the rule
modules' tests reach the second vector width (capped at AVX2, or emulated at sixteen lanes):
planted cpuinfo files of each kind."""
import os
import subprocess
import tempfile
import unittest

TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'test')

AVX512 = 'fpu sse sse2 avx fma avx2 avx512f avx512dq avx512cd avx512bw avx512vl'
CASES = [
    ('AVX-512F with AVX2 and FMA', f'flags\t\t: {AVX512}\n', 'avx512'),
    ('AVX2 and FMA (Zen 3)', 'flags\t\t: fpu sse sse2 avx fma avx2 bmi2 vaes\n', 'avx2'),
    ('AVX2 without FMA', 'flags\t\t: fpu sse sse2 avx avx2\n', 'baseline'),
    ('flags that only begin like avx512f', 'flags\t\t: avx fma avx2 avx512fx avx512_bf16\n', 'avx2'),
    ('the first processor decides', f'flags\t\t: avx fma avx2\n\nflags\t\t: {AVX512}\n', 'avx2'),
    ('last flag on the line', 'flags\t\t: fpu avx fma avx2 avx512f\n', 'avx512'),
    ('no flags line (another architecture)', 'Features\t: fp asimd evtstrm\n', 'baseline'),
    ('an empty file', '', 'baseline'),
]


class WidestIsa(unittest.TestCase):
    def widest(self, path):
        r = subprocess.run(['bash', TEST, '--widest-isa', path], capture_output=True, text=True, check=True)
        return r.stdout

    def test_each_kind_of_processor(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text, want in CASES:
                with self.subTest(name):
                    path = os.path.join(d, 'cpuinfo')
                    with open(path, 'w') as f:
                        f.write(text)
                    self.assertEqual(self.widest(path), want + '\n')

    def test_the_setting_names_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'cpuinfo')
            with open(path, 'w') as f:
                f.write('flags\t\t: fpu sse sse2 avx fma avx2\n')
            r = subprocess.run(['bash', TEST, '--widest-isa'], capture_output=True, text=True, check=True,
                               env=dict(os.environ, VEXA_CPUINFO=path))
            self.assertEqual(r.stdout, 'avx2\n')

    def test_a_missing_file_is_the_baseline(self):
        self.assertEqual(self.widest('/nonexistent/cpuinfo'), 'baseline\n')


if __name__ == '__main__':
    unittest.main()
