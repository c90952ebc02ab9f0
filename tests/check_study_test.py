#!/usr/bin/python3
"""docs/check_study.py on a copy of the README and the reports: each kind of
drift is caught in one line naming it, a report folder added later is read
without a change to the script, and --update brings the README back."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))


class CheckStudy(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_study_")
        shutil.copytree(os.path.join(SOURCE, "docs"), os.path.join(self.root, "docs"),
                        ignore=shutil.ignore_patterns("*.png"))
        os.mkdir(os.path.join(self.root, "scripts"))
        for name in ("study_runs.py", "fit_study.py"):
            shutil.copy(os.path.join(SOURCE, "scripts", name), os.path.join(self.root, "scripts"))
        shutil.copy(os.path.join(SOURCE, "README.md"), self.root)
        self.readme = os.path.join(self.root, "README.md")
        self.study_page = os.path.join(self.root, "docs", "excess_study.md")

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_check(self, *args):
        p = subprocess.run([sys.executable, os.path.join(self.root, "docs", "check_study.py")] + list(args),
                           cwd=self.root, capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr

    def edit_readme(self, old, new, page=None):
        page = page or self.readme
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(old in text, "%s lacks %s" % (page, old))
        with open(page, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    def test_the_copy_agrees(self):
        rc, out, err = self.run_check()
        self.assertEqual(rc, 0, out + err)

    def test_each_drift_is_one_line_and_update_repairs_the_numbers(self):
        rc, figures, _ = self.run_check("--figures")
        self.assertEqual(rc, 0)
        value = dict(line.split()[:2] for line in figures.splitlines())["rises.clustered.100000.median"]
        self.edit_readme("| clustered | 100000 | 10 x 4 | **%s**" % value, "| clustered | 100000 | 10 x 4 | **9.999**")
        self.edit_readme("<!-- =rises.uniform.100000.median:2 -->", "9<!-- =rises.uniform.100000.median:2 -->",
                         self.study_page)
        self.edit_readme("<!-- =why.last_rebuild.runs -->", "<!-- =why.no_such_figure -->", self.study_page)
        self.edit_readme("<!-- study-table:why -->", "Some 0.77 untagged.\n\n<!-- study-table:why -->",
                         self.study_page)
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        lines = out.splitlines()
        self.assertEqual(len(lines), 5, out)
        self.assertIn("table summary says | clustered | 100000", lines[-5] + lines[-4] + lines[-3] + lines[-2])
        self.assertTrue(any("rises.uniform.100000.median says" in l and "9" in l for l in lines), out)
        self.assertTrue(any("names no figure why.no_such_figure" in l for l in lines), out)
        self.assertTrue(any("0.77 is tied to no figure" in l for l in lines), out)
        rc, out, _ = self.run_check("--update")
        self.assertEqual(rc, 1)
        left = [l for l in out.splitlines() if not l.startswith("check_study.py:")]
        self.assertEqual(len(left), 2, out)  # a name or a number the reports cannot give stays the writer's
        self.assertTrue(all("no_such_figure" in l or "0.77" in l for l in left), out)

    def test_a_plan_setting_in_the_prose_needs_no_name(self):
        self.edit_readme("<!-- study-table:why -->", "At delta 0.11, scale 2^0.25, 0.1 % hand-over.\n\n"
                                                     "<!-- study-table:why -->", self.study_page)
        rc, out, err = self.run_check()
        self.assertEqual(rc, 0, out + err)

    def test_a_new_report_folder_is_read_and_repeats_must_agree(self):
        src = os.path.join(self.root, "docs", "excess", "study_phase_316228", "runs.csv")
        new = os.path.join(self.root, "docs", "excess", "study_new")
        os.mkdir(new)
        with open(src, encoding="utf-8") as f:
            lines = f.read().splitlines(True)
        # The same runs again: nothing changes.
        with open(os.path.join(new, "runs.csv"), "w", encoding="utf-8") as f:
            f.writelines(lines)
        rc, out, err = self.run_check()
        self.assertEqual(rc, 0, out + err)
        # A size of its own: the tables gain rows the README lacks.
        with open(os.path.join(new, "runs.csv"), "w", encoding="utf-8") as f:
            f.writelines([lines[0]] + [l.replace(",316228,", ",999999,", 1) for l in lines[1:]])
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("lacks the row | uniform | 999999 |", out)
        rc, out, _ = self.run_check("--update")
        self.assertEqual(rc, 0, out)
        # The same run with another cost: refused, naming both files.
        header = lines[0].rstrip("\n").split(",")
        col = header.index("online_cost")
        fields = lines[1].rstrip("\n").split(",")
        fields[col] = repr(float(fields[col]) * 1.5)
        with open(os.path.join(new, "runs.csv"), "w", encoding="utf-8") as f:
            f.writelines([lines[0], ",".join(fields) + "\n"])
        rc, out, err = self.run_check()
        self.assertEqual(rc, 2)
        self.assertIn("excess/study_new/runs.csv", err)
        self.assertIn("disagree on online_cost", err)

    def test_a_readme_without_the_section_is_refused(self):
        self.edit_readme("<!-- study:end -->", "")
        rc, out, err = self.run_check()
        self.assertEqual(rc, 2)
        self.assertIn("<!-- study:end -->", err)


if __name__ == "__main__":
    unittest.main()
