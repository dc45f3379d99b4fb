"""The build's day: SOURCE_DATE_EPOCH when set, else the last commit's day in UTC, else today."""

import datetime
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "source_date.cmake")


def day_of(source_dir, epoch=None):
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    out = subprocess.run(["cmake", f"-DSOURCE_DIR={source_dir}", "-P", SCRIPT], env=env, capture_output=True,
                         text=True, check=True)
    return out.stderr.strip()


class SourceDate(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.repo = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def commit_at(self, when):
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@example.invalid", GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when)
        subprocess.run(["git", "init", "-q", self.repo], check=True, env=env)
        with open(os.path.join(self.repo, "a"), "w") as f:
            f.write("a")
        subprocess.run(["git", "-C", self.repo, "add", "a"], check=True, env=env)
        subprocess.run(["git", "-C", self.repo, "commit", "-q", "-m", "a"], check=True, env=env)

    def test_the_last_commit_names_the_day_in_utc(self):
        # Late in the evening west of Greenwich is the next day in UTC.
        self.commit_at("2025-03-04T23:30:00-05:00")
        self.assertEqual(day_of(self.repo), "2025-03-05")

    def test_source_date_epoch_comes_first(self):
        self.commit_at("2025-03-04T12:00:00+00:00")
        self.assertEqual(day_of(self.repo, "1700000000"), "2023-11-14")

    def test_sources_outside_a_repository_are_from_today(self):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        got = datetime.date.fromisoformat(day_of(self.repo))
        self.assertLessEqual(abs((got - today).days), 1)


if __name__ == "__main__":
    sys.exit(unittest.main())
