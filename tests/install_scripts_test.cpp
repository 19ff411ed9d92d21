// scripts/install.sh and scripts/uninstall.sh as a user runs them, each case under a
// throw-away home folder and prefixes in a temporary folder, installing the staged
// program folder the build made (nothing is built here). Each row is a few shell steps,
// what each prints and its exit code, then what must exist, what must be gone and what
// must be untouched since the step marked as the snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/desktop-entry.h"
#include "support/program-run.h"
#include "support/quillmate-desktop.h"
#include "support/x-session.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Shell functions the steps use. install and uninstall run the scripts (install with the
// staged program); the earlier_* functions turn the current install into what the
// scripts of earlier releases left.
const std::string kPreamble = R"SH(
set -euo pipefail
cd "$T"
install() { "$SCRIPTS/install.sh" --stage "$STAGE" "$@"; }
uninstall() { "$SCRIPTS/uninstall.sh" "$@"; }
L="$H/.local/lib/quillmate"
# The list of an install from before the record: every file in the program folder (the
# user's too), the launcher and the entries where they were, the list itself. Its copy
# gave the shipped dictionaries the time of the install.
earlier_list() {
  local f=${1:-$L} l=${2:-$H/.local/bin/quillmate}
  local d=${3:-$H/.local/share/applications/quillmate.desktop} a=${4:-$H/.config/autostart/quillmate.desktop}
  rm -f "$f/install-record"
  { find "$f" ! -type d ! -name installed-files | sort; printf '%s\n' "$l" "$d" "$a" "$f/installed-files"; } >"$W/list"
  mv "$W/list" "$f/installed-files"
  touch "$f/map-data/misspellings.map" "$f/map-data/everyday.map"
}
# The record of the release before the hashes (resolved places, then the shipped
# dictionaries), cut to its first N lines, and that release's list.
earlier_record() {
  { printf 'launcher=%s/quillmate\n' "$(realpath "$H/.local/bin")"
    printf 'desktop-entry=%s/quillmate.desktop\n' "$(realpath "$H/.local/share/applications")"
    printf 'autostart-entry=%s/quillmate.desktop\n' "$(realpath "$H/.config/autostart")"
    printf 'map-data=%s\n' everyday.map misspellings.map; } >"$W/record"
  head -n "${1:-5}" "$W/record" >"$L/install-record"
  { find "$L" ! -type d ! -name installed-files ! -name install-record ! -name mine.map | sort
    printf '%s\n' "$L/install-record" "$H/.local/bin/quillmate" "$H/.local/share/applications/quillmate.desktop" \
      "$H/.config/autostart/quillmate.desktop" "$L/installed-files"; } >"$W/list"
  mv "$W/list" "$L/installed-files"
  touch "$L/map-data/misspellings.map" "$L/map-data/everyday.map"
}
# A dictionary of the user's own: «dont » becomes «do not (mine) ».
mine_map() {
  mkdir -p "$1"
  printf 'dont\tdo not (mine)\n' >"$W/mine.tsv"
  "$TOOL" pack --list "$W/mine.tsv" --whole-words --out "$1/mine.map" >/dev/null
  touch -d 2001-01-01 "$1/mine.map"
}
typed() { printf '%s' "$2" | "$TOOL" try --maps "$1"; }
# A folder the next install cannot write in, as one left by an earlier sudo. As root, the
# home is handed to another user, who then runs the install (user_install) from copies of
# the scripts and the stage that it can read wherever the source tree is.
not_writable() {
  if [ "$(id -u)" = 0 ]; then chmod 755 "$T/.." "$T"; chown -R 65534:65534 "$H"; chown 0:0 "$1"; chmod 755 "$1"; else chmod 555 "$1"; fi
}
user_install() {
  if [ "$(id -u)" = 0 ]; then
    copies; setpriv --reuid=65534 --regid=65534 --clear-groups "$W/scripts/install.sh" --stage "$W/b/stage"
  else
    install
  fi
}
# Copies of the scripts and of the build's stage and tool in $W, for another user or to
# make unreadable.
copies() {
  cp -r "$SCRIPTS" "$W/scripts"; mkdir -p "$W/b/tools/quillmate-map"; cp -r "$STAGE" "$W/b/stage"
  cp "$TOOL" "$W/b/tools/quillmate-map/"; chmod -R a+rX "$W"
}
# Runs a command as a user for whom modes count: as root, another user, who gets the home.
as_user() {
  if [ "$(id -u)" = 0 ]; then
    chmod 755 "$T/.." "$T"; chown -R 65534:65534 "$H"
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}
# The command line of a script: install (of the stage) or uninstall, with arguments.
script_line() {
  if [ "$1" = install ]; then line=("$SCRIPTS/install.sh" --stage "$STAGE"); else line=("$SCRIPTS/uninstall.sh"); fi
  line+=("${@:2}")
}
# FIRST held (stopped) at POINT, then SECOND started, and let go once SECOND says it waits:
#   beside POINT FIRST SECOND [ARGUMENTS OF BOTH]
# Prints each one's exit code, then their output and errors.
beside() {
  local a b line
  script_line "$2" "${@:4}"
  QM_INSTALL_TEST_SIGNAL="$1 STOP" "${line[@]}" >"$W/first.out" 2>"$W/first.err" &
  a=$!
  until [ "$(sed 's/.*) //' "/proc/$a/stat" | cut -d' ' -f1)" = T ]; do kill -0 $a; sleep 0.02; done
  script_line "$3" "${@:4}"
  # Made before it starts, so that the file is there to be read from the first look on.
  : >"$W/second.err"
  "${line[@]}" >"$W/second.out" 2>>"$W/second.err" &
  b=$!
  until grep -q 'waiting for it to end' "$W/second.err"; do kill -0 $b; sleep 0.02; done
  kill -CONT $a
  wait $a && echo "first: 0" || echo "first: $?"
  wait $b && echo "second: 0" || echo "second: $?"
  cat "$W/first.out" "$W/first.err" "$W/second.out" "$W/second.err"
}
# An install killed (SIGKILL: nothing of it can clean up) at POINT.
killed_at() {
  local status=0
  QM_INSTALL_TEST_SIGNAL="$1 KILL" install "${@:2}" >/dev/null 2>&1 || status=$?
  echo "killed: $status"
}
)SH";

struct Step {
  // bash, in the row's folder T, with H (the home), W (a scratch folder), STAGE, SCRIPTS, TOOL
  std::string run;
  int exit_code = 0;
  std::vector<std::string> out = {}, err = {};  // printed texts; no err: nothing on stderr
  std::vector<std::string> not_printed = {};
  bool snapshot = false;  // what "untouched" compares with: everything as after this step
  bool compare = false;   // "untouched" is checked after this step instead of at the end
  std::function<void(const fs::path& t, const fs::path& h)> check = {};  // after the step
};

struct Row {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> exist = {}, gone = {}, untouched = {};
  // Nothing but the snapshot's files and folders and `exist` is left.
  bool nothing_else = false;
  std::string home = "home";
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.name;
}

// One file, folder or link as lstat sees it: unchanged means not rewritten either.
struct Seen {
  mode_t mode = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  uid_t owner = 0;
  std::string link;
  bool operator==(const Seen&) const = default;
};
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot_of(const fs::path& top) {
  Snapshot seen;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Seen s{st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
           st.st_uid,  {}};
    if (S_ISLNK(st.st_mode)) s.link = fs::read_symlink(it->path(), error).string();
    seen[it->path().string()] = s;
  }
  return seen;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kTool = QM_BINARY_DIR "/tools/quillmate-map/quillmate-map";

class InstallScripts : public ::testing::TestWithParam<Row> {};

std::string replaced(std::string text, const fs::path& t, const fs::path& h) {
  for (const auto& [name, value] :
       {std::pair{std::string("{H}"), h.string()}, std::pair{std::string("{T}"), t.string()}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

TEST_P(InstallScripts, TouchOnlyTheirOwnAndRemoveAllOfIt) {
  const Row& row = GetParam();
  test::TempDir top;
  const fs::path t = fs::path(top.path()) / "t";
  const fs::path h = t / row.home;
  fs::create_directories(h);
  fs::create_directories(fs::path(top.path()) / "scratch");
  const auto path = [&](const std::string& p) {
    const fs::path spelled = replaced(p, t, h);
    return spelled.is_absolute() ? spelled : t / spelled;
  };
  const std::vector<std::string> env = test::environment_without(
      {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "T", "H", "W"},
      {"HOME=" + h.string(), "H=" + h.string(), "T=" + t.string(), "W=" + top.path() + "/scratch",
       "STAGE=" + test::staged_program_folder(), "SCRIPTS=" QM_SOURCE_DIR "/scripts", "TOOL=" + kTool});
  Snapshot before = snapshot_of(t);
  const auto compare_untouched = [&] {
    const Snapshot now = snapshot_of(t);
    for (const auto& p : row.untouched) {
      const std::string wanted = path(p).string();
      bool any = false;
      for (const auto& [name, seen] : before) {
        if (name != wanted && name.rfind(wanted + "/", 0) != 0) continue;
        any = true;
        const auto found = now.find(name);
        EXPECT_TRUE(found != now.end() && found->second == seen) << "changed or gone: " << name;
      }
      for (const auto& entry : now) {
        if (entry.first.rfind(wanted + "/", 0) == 0) {
          EXPECT_TRUE(before.contains(entry.first)) << "new: " << entry.first;
        }
      }
      EXPECT_TRUE(any) << "nothing to compare at " << wanted;
    }
  };
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const Step& step = row.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.run);
    const auto ran =
        test::run_to_end({.argv = {"/bin/bash", "-c", kPreamble + step.run}, .env = env, .cwd = {}}, 120000);
    EXPECT_EQ(ran.exit_code, step.exit_code) << ran.out << ran.err;
    for (const auto& text : step.out)
      EXPECT_NE(ran.out.find(replaced(text, t, h)), std::string::npos) << text << "\n" << ran.out;
    for (const auto& text : step.err)
      EXPECT_NE(ran.err.find(replaced(text, t, h)), std::string::npos) << text << "\n" << ran.err;
    if (step.err.empty()) {
      EXPECT_EQ(ran.err, "");
    }
    for (const auto& text : step.not_printed) {
      EXPECT_EQ((ran.out + ran.err).find(replaced(text, t, h)), std::string::npos) << text << "\n"
                                                                                   << ran.out << ran.err;
    }
    if (step.snapshot) before = snapshot_of(t);
    if (step.check) step.check(t, h);
    if (step.compare) compare_untouched();
  }
  if (std::none_of(row.steps.begin(), row.steps.end(), [](const Step& step) { return step.compare; })) {
    compare_untouched();
  }
  for (const auto& p : row.exist) EXPECT_TRUE(fs::exists(fs::symlink_status(path(p)))) << path(p);
  for (const auto& p : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path(p)))) << path(p);
  if (row.nothing_else) {
    for (const auto& [name, seen] : snapshot_of(t)) {
      bool expected = before.contains(name);
      for (const auto& p : row.exist) expected = expected || name == path(p).string();
      EXPECT_TRUE(expected) << "left behind: " << name;
    }
  }
  // The steps may leave folders that cannot be written in, or owned by another user.
  test::run_to_end({.argv = {"/bin/sh", "-c", "chmod -R u+rwX \"$0\" 2>/dev/null; true", t.string()},
                    .env = env,
                    .cwd = {}});
}

// The files an install into a prefix writes (with the per-user prefix, the entries go to
// the home's XDG folders).
std::vector<std::string> installed_in(const std::string& prefix, bool user_entries) {
  std::vector<std::string> paths = {prefix + "/bin/quillmate",
                                    prefix + "/bin/quillmate-map",
                                    prefix + "/lib/quillmate/quillmate",
                                    prefix + "/lib/quillmate/quillmate-map",
                                    prefix + "/lib/quillmate/map-data/everyday.map",
                                    prefix + "/lib/quillmate/map-data/misspellings.map",
                                    prefix + "/lib/quillmate/images/logo.png",
                                    prefix + "/lib/quillmate/fonts/Raleway-Regular.ttf",
                                    prefix + "/lib/quillmate/install-record",
                                    prefix + "/lib/quillmate/installed-files"};
  if (user_entries) {
    paths.insert(paths.end(), {"{H}/.local/share/applications/quillmate.desktop",
                               "{H}/.config/autostart/quillmate.desktop"});
  } else {
    paths.insert(paths.end(), {prefix + "/share/applications/quillmate.desktop",
                               prefix + "/etc/xdg/autostart/quillmate.desktop"});
  }
  return paths;
}
const std::vector<std::string> kUser = installed_in("{H}/.local", true);
// What stays of a per-user install after the uninstall when the user's dictionary is in it.
const std::vector<std::string> kMineLeft = {"{H}/.local", "{H}/.local/lib", "{H}/.local/lib/quillmate",
                                            "{H}/.local/lib/quillmate/map-data",
                                            "{H}/.local/lib/quillmate/map-data/mine.map"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Step kInstall{.run = "install", .out = {"Quillmate installed in {H}/.local/lib/quillmate\n"}};
const Step kUninstall{.run = "uninstall", .out = {"Quillmate removed from {H}/.local\n"}};
const Step kMine{.run = "mine_map \"$L/map-data\""};

// The homes and prefixes whose names a shell or a desktop entry would take apart:
// installed, reinstalled over a dictionary of the user's, the entries read by the
// program's own reader and the launcher started from elsewhere, then uninstalled with
// lines that are not the install's added to its list.
Row quoting_row(const std::string& name, const std::string& home, bool own_prefix) {
  const std::string p = own_prefix ? "{H}/opt" : "{H}/.local";
  const std::string sp = own_prefix ? "\"$H/opt\"" : "\"$H/.local\"";
  const std::string folder = p + "/lib/quillmate";
  const std::string with = own_prefix ? " --prefix " + sp : "";
  const std::string skipped = "uninstall.sh: skipped, not a file of the installation: ";
  const std::string rel = own_prefix ? "opt" : ".local";
  const auto check = [rel, own_prefix](const fs::path&, const fs::path& h) {
    const fs::path launcher = h / rel / "bin/quillmate";
    const fs::path applications =
        own_prefix ? h / rel / "share/applications" : h / ".local/share/applications";
    const fs::path autostart = own_prefix ? h / rel / "etc/xdg/autostart" : h / ".config/autostart";
    for (const fs::path& entry : {applications / "quillmate.desktop", autostart / "quillmate.desktop"}) {
      const auto read = read_desktop_launcher(read_text(entry));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->program, launcher.string()) << read_text(entry);
    }
    EXPECT_NE(read_text(autostart / "quillmate.desktop").find("\" --autostart\n"), std::string::npos);
  };
  return Row{
      .name = name,
      .steps = {{.run = "mkdir -p " + sp + "/bin \"$H/.config/autostart\"; echo '#!/bin/sh' >" + sp +
                        "/bin/other-tool; echo mine >\"$H/precious.txt\"; echo mine >\"$T/elsewhere.txt\"; "
                        "echo '[Desktop Entry]' >\"$H/.config/autostart/other.desktop\"",
                 .snapshot = true},
                {.run = "install" + with, .out = {"Quillmate installed in " + folder + "\n"}},
                {.run = "mine_map " + sp + "/lib/quillmate/map-data; install" + with},
                {.run = "! grep -F mine.map " + sp + "/lib/quillmate/installed-files; cd /; " + sp +
                        "/bin/quillmate --help",
                 .out = {"--autostart"},
                 .check = check},
                {.run =
                     "F=" + sp +
                     "/lib/quillmate; ln -s \"$H/precious.txt\" \"$F/link-to-mine\"; printf '%s\\n' "
                     "\"$T/elsewhere.txt\" \"$H/precious.txt\" \"$F/../../../precious.txt\" \"$F/map-data\" "
                     "\"$F/link-to-mine\" precious.txt >>\"$F/installed-files\"; cd \"$H\"; uninstall" +
                     with,
                 .out = {"Quillmate removed from " + p + "\n"},
                 .err = {skipped + "{T}/elsewhere.txt\n", skipped + "{H}/precious.txt\n",
                         skipped + folder + "/../../../precious.txt\n", skipped + folder + "/map-data\n",
                         skipped + folder + "/link-to-mine\n", skipped + "precious.txt\n"},
                 .not_printed = {"quillmate.desktop", "mine.map"}}},
      .exist = {folder + "/map-data/mine.map", folder + "/link-to-mine", folder, folder + "/map-data",
                p + "/lib"},
      .gone = installed_in(p, !own_prefix),
      .untouched = {"{H}/precious.txt", "elsewhere.txt", p + "/bin/other-tool",
                    "{H}/.config/autostart/other.desktop"},
      .nothing_else = true,
      .home = home,
  };
}

// A point of the scripts' test hook as part of a test's name.
std::string ident(std::string point) {
  std::replace(point.begin(), point.end(), '-', '_');
  return point;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows = {
      quoting_row("plain", "plain", false),
      quoting_row("with_spaces", "with spaces", false),
      quoting_row("apostrophe", "it's", false),
      quoting_row("double_quotes", "say \"hi\"", true),
      quoting_row("dollar_and_backtick", "$HOME `x`", false),
      quoting_row("backslash", "back\\slash", true),
      quoting_row("mixed", "it's $x \\n", true),
      quoting_row("percent", "100% %U", false),
  };
  const std::vector<Row> more = {
      // Lists from before the record name the user's dictionary; it stays.
      {.name = "earlier_list",
       .steps = {kInstall,
                 kMine,
                 {.run = "earlier_list; install"},
                 {.run = "! grep -F mine.map \"$L/installed-files\""},
                 {.run = "earlier_list; uninstall",
                  .out = {"Quillmate removed"},
                  .not_printed = {"mine.map"}}},
       .exist = kMineLeft,
       .gone = kUser},
      {.name = "earlier_list_own_prefix",
       .steps =
           {{.run = "install --prefix \"$T/opt\""},
            {.run = "mine_map \"$T/opt/lib/quillmate/map-data\""},
            {.run = "O=$T/opt; earlier_list \"$O/lib/quillmate\" \"$O/bin/quillmate\" "
                    "\"$O/share/applications/quillmate.desktop\" \"$O/etc/xdg/autostart/quillmate.desktop\"; "
                    "uninstall --prefix \"$O\"",
             .out = {"Quillmate removed from {T}/opt\n"},
             .not_printed = {"mine.map"}}},
       .exist = {"opt/lib/quillmate/map-data/mine.map"},
       .gone = installed_in("opt", false)},
      // Uninstalled with the XDG folders elsewhere than at the install, where the user has
      // entries of the same names.
      {.name = "xdg_moved_since_the_install",
       .steps =
           {kInstall,
            {.run =
                 "for f in \"$H/moved config/autostart\" \"$H/moved data/applications\"; do mkdir -p \"$f\"; "
                 "echo mine >\"$f/quillmate.desktop\"; done",
             .snapshot = true},
            {.run = "XDG_CONFIG_HOME=\"$H/moved config\" XDG_DATA_HOME=\"$H/moved data\" uninstall",
             .out = {"Quillmate removed"}}},
       .gone = kUser,
       .untouched = {"{H}/moved config", "{H}/moved data"}},

      // 1. A copy of an installation is not that installation.
      {.name = "copied_folder",
       .steps =
           {kInstall,
            {.run = "mkdir -p \"$T/B/lib\"; cp -a \"$L\" \"$T/B/lib/\"", .snapshot = true},
            {.run = "uninstall --prefix \"$T/B\"",
             .exit_code = 1,
             .err = {"uninstall.sh: {T}/B/lib/quillmate/install-record was written by the install in "
                     "{H}/.local/lib/quillmate, not by one in this folder",
                     "nothing removed"}},
            {.run = "install --prefix \"$T/B\"",
             .exit_code = 1,
             .err = {"install.sh: stopped before changing anything: {T}/B/lib/quillmate/install-record was "
                     "written by the install in {H}/.local/lib/quillmate"}}},
       .exist = kUser,
       .untouched = {"{H}", "B"}},
      {.name = "copied_folder_with_an_earlier_list",
       .steps =
           {kInstall,
            {.run = "earlier_list; mkdir -p \"$T/B/lib\"; cp -a \"$L\" \"$T/B/lib/\"", .snapshot = true},
            {.run = "uninstall --prefix \"$T/B\"",
             .exit_code = 1,
             .err = {"uninstall.sh: {T}/B/lib/quillmate/installed-files lists the files of the install in "
                     "{H}/.local/lib/quillmate"}},
            {.run = "install --prefix \"$T/B\"",
             .exit_code = 1,
             .err = {"stopped before changing anything"}}},
       .untouched = {"{H}", "B"}},
      // A record edited to name another installation's launcher, and a ".." spelling.
      {.name = "edited_record",
       .steps = {{.run = "install --prefix \"$T/B\""},
                 kInstall,
                 {.run = "earlier_record; sed -i \"s|^launcher=.*|launcher=$T/B/bin/quillmate|\" "
                         "\"$L/install-record\"; "
                         "echo \"desktop-entry=$T/B/share/../share/applications/quillmate.desktop\" "
                         ">>\"$L/install-record\"",
                  .snapshot = true},
                 {.run = "uninstall",
                  .exit_code = 1,
                  .err = {"uninstall.sh: kept {T}/B/bin/quillmate: not the file the install wrote"}}},
       .gone = kUser,
       .untouched = {"B"}},
      // A folder link made after the install: the file behind it is not the one written.
      {.name = "folder_linked_after_the_install",
       .steps = {{.run = "install --prefix \"$T/B\""},
                 kInstall,
                 {.run = "mv \"$H/.config/autostart\" \"$H/.config/autostart.old\"; "
                         "ln -s \"$T/B/etc/xdg/autostart\" \"$H/.config/autostart\"",
                  .snapshot = true},
                 {.run = "uninstall",
                  .exit_code = 1,
                  .err = {"uninstall.sh: kept {H}/.config/autostart/quillmate.desktop: not the file the "
                          "install wrote",
                          "uninstall.sh: Quillmate removed from {H}/.local, except what is named above\n"}}},
       .exist = {"{H}/.config/autostart.old/quillmate.desktop"},
       .gone = {"{H}/.local/bin/quillmate", "{H}/.local/share/applications/quillmate.desktop",
                "{H}/.local/lib"},
       .untouched = {"B", "{H}/.config/autostart"}},
      // Links in the install's places are replaced, never written through.
      {.name = "links_in_the_places",
       .steps =
           {{.run = "install --prefix \"$T/B\""},
            {.run = "mkdir -p \"$H/dotfiles\" \"$H/.local/bin\" \"$H/.local/share/applications\"; "
                    "echo mine >\"$H/dotfiles/quillmate.desktop\"; ln -s \"$T/B/bin/quillmate\" "
                    "\"$H/.local/bin/\"; "
                    "ln -s \"$H/dotfiles/quillmate.desktop\" \"$H/.local/share/applications/\"",
             .snapshot = true},
            {.run = "install",
             .out = {"replaced the link {H}/.local/bin/quillmate (it pointed to {T}/B/bin/quillmate)",
                     "replaced the link {H}/.local/share/applications/quillmate.desktop (it pointed to "
                     "{H}/dotfiles/quillmate.desktop)"}},
            {.run = "for f in \"$H/.local/bin/quillmate\" "
                    "\"$H/.local/share/applications/quillmate.desktop\"; do "
                    "test -f \"$f\" && test ! -L \"$f\"; done; grep -qF \"$L\" \"$H/.local/bin/quillmate\""},
            kUninstall},
       .gone = kUser,
       .untouched = {"B", "{H}/dotfiles"}},
      // Files of the user's in the places: the install stops before changing anything.
      {.name = "users_own_launcher_and_entry",
       .steps =
           {{.run = "mkdir -p \"$H/.local/bin\" \"$H/.local/share/applications\"; "
                    "printf '#!/bin/sh\\nexec mine\\n' >\"$H/.local/bin/quillmate\"; "
                    "echo mine >\"$H/.local/share/applications/quillmate.desktop\"",
             .snapshot = true},
            {.run = "install",
             .exit_code = 1,
             .err =
                 {"install.sh: {H}/.local/bin/quillmate is not a file that an install of "
                  "{H}/.local/lib/quillmate wrote; move it away if it is yours\n",
                  "install.sh: {H}/.local/share/applications/quillmate.desktop is not a file that an install",
                  "install.sh: stopped before changing anything.\n"}},
            {.run = "uninstall",
             .exit_code = 1,
             .err = {"uninstall.sh: no Quillmate installation in {H}/.local\n"}}},
       .untouched = {"{H}"},
       .nothing_else = true},
      // An entry the user edited after the install is theirs: kept, and said so.
      {.name = "entry_edited_after_the_install",
       .steps =
           {kInstall,
            {.run = "echo 'Keywords=mine;' >>\"$H/.local/share/applications/quillmate.desktop\"",
             .snapshot =
                 true},
            {.run = "install",
             .exit_code = 1,
             .err =
                 {"install.sh: {H}/.local/share/applications/quillmate.desktop is not a file that an install",
                  "stopped before changing anything"}},
            {.run = "uninstall",
             .exit_code = 1,
             .err = {"uninstall.sh: kept {H}/.local/share/applications/quillmate.desktop: not the file the "
                     "install wrote (changed since, or replaced)\n"}}},
       .exist = {"{H}/.local/share/applications/quillmate.desktop"},
       .gone = {"{H}/.local/bin/quillmate", "{H}/.config/autostart/quillmate.desktop", "{H}/.local/lib"},
       .untouched = {"{H}/.local/share/applications/quillmate.desktop"}},

      // 2. Linked folders: the files written through them are removed, the links stay.
      {.name = "linked_folders",
       .steps = {{.run = "mkdir -p \"$H/scripts\" \"$H/dotfiles/applications\" \"$H/.local/share\"; "
                         "echo mine >\"$H/scripts/other\"; ln -s \"$H/scripts\" \"$H/.local/bin\"; "
                         "ln -s \"$H/dotfiles/applications\" \"$H/.local/share/applications\"",
                  .snapshot = true},
                 kInstall,
                 {.run = "test -f \"$H/scripts/quillmate\" && test -f "
                         "\"$H/dotfiles/applications/quillmate.desktop\""},
                 kUninstall},
       .exist = {"{H}/.local/bin", "{H}/.local/share/applications"},
       .gone = {"{H}/scripts/quillmate", "{H}/dotfiles/applications/quillmate.desktop", "{H}/.local/lib",
                "{H}/.config"},
       .untouched = {"{H}/scripts/other", "{H}/.local/bin", "{H}/.local/share/applications"},
       .nothing_else = true},
      {.name = "linked_folders_earlier_record",
       .steps = {{.run = "mkdir -p \"$H/scripts\" \"$H/dotfiles/applications\" \"$H/.local/share\"; "
                         "ln -s \"$H/scripts\" \"$H/.local/bin\"; "
                         "ln -s \"$H/dotfiles/applications\" \"$H/.local/share/applications\""},
                 kInstall,
                 {.run = "earlier_record; grep -qx \"launcher=$H/scripts/quillmate\" \"$L/install-record\""},
                 kUninstall},
       .gone = {"{H}/scripts/quillmate", "{H}/dotfiles/applications/quillmate.desktop",
                "{H}/.local/lib/quillmate"}},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  // A record of the release before the hashes, cut short at each length: each field it
  // lacks is taken from where the install puts it.
  for (int lines = 0; lines <= 5; ++lines) {
    rows.push_back({.name = "earlier_record_of_" + std::to_string(lines) + "_lines",
                    .steps = {kInstall,
                              kMine,
                              {.run = "earlier_record " + std::to_string(lines)},
                              {.run = "uninstall",
                               .out = {"Quillmate removed"},
                               .not_printed = {"mine.map", "skipped"}}},
                    .exist = kMineLeft,
                    .gone = kUser});
  }
  const std::vector<Row> rest = {
      {.name = "record_cut_short",
       .steps =
           {kInstall,
            kMine,
            {.run = "n=$(wc -l <\"$L/install-record\"); head -n $((n / 2)) \"$L/install-record\" >\"$W/r\"; "
                    "mv \"$W/r\" \"$L/install-record\""},
            {.run = "uninstall", .out = {"Quillmate removed"}, .not_printed = {"mine.map", "skipped"}}},
       .exist = kMineLeft,
       .gone = kUser},
      {.name = "reinstall_over_an_earlier_record",
       .steps = {kInstall, kMine, {.run = "earlier_record"}, kInstall, kUninstall},
       .exist = kMineLeft,
       .gone = kUser},
      // An install that cannot finish fails before it changes anything, and the earlier
      // install is still removed whole.
      {.name = "autostart_folder_not_writable",
       .steps =
           {kInstall,
            {.run = "not_writable \"$H/.config/autostart\"", .snapshot = true},
            {.run = "user_install",
             .exit_code = 1,
             .err = {"install.sh: {H}/.config/autostart cannot be written in",
                     "install.sh: stopped before changing anything.\n"},
             .compare = true},
            {.run = "chown -R 0:0 \"$H\" 2>/dev/null || true; chmod 755 \"$H/.config/autostart\"; uninstall",
             .out = {"Quillmate removed"}}},
       .gone = kUser,
       .untouched = {"{H}"}},
      // An install cut short while it writes (here by a file size limit below the
      // program's size): what it wrote is still found by the uninstall.
      {.name = "install_cut_short",
       .steps = {{.run = "s=0; (ulimit -f 20000; install >/dev/null 2>\"$W/err\") || s=$?; echo \"exit $s\"; "
                         "cat \"$W/err\"; test -f \"$L/images/logo.png\"",
                  .out = {"exit 153\n",
                          "install.sh: stopped partway, while writing {H}/.local/lib/quillmate/quillmate. What it "
                          "wrote is on its record in {H}/.local/lib/quillmate: install again to finish, or remove it "
                          "with scripts/uninstall.sh.\n"}},
                 kUninstall},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},
      {.name = "reinstall_cut_short",
       .steps = {kInstall,
                 kMine,
                 {.run = "if (ulimit -f 20000; install >/dev/null 2>&1); then exit 3; fi"},
                 kUninstall},
       .exist = kMineLeft,
       .gone = kUser,
       .nothing_else = true},
      {.name = "map_data_linked_to_a_synced_folder",
       .steps = {kInstall,
                 kMine,
                 {.run = "mkdir -p \"$H/Sync\"; mv \"$L/map-data\" \"$H/Sync/maps\"; ln -s \"$H/Sync/maps\" "
                         "\"$L/map-data\"",
                  .snapshot = true},
                 {.run = "install",
                  .exit_code = 1,
                  .err = {"install.sh: {H}/.local/lib/quillmate/map-data is a link (to {H}/Sync/maps)",
                          "stopped before changing anything"},
                  .compare = true},
                 {.run = "uninstall",
                  .exit_code = 1,
                  .err = {"uninstall.sh: kept {H}/.local/lib/quillmate/map-data/everyday.map"}}},
       .exist = {"{H}/Sync/maps/everyday.map", "{H}/Sync/maps/mine.map", "{H}/.local/lib/quillmate/map-data"},
       .gone = {"{H}/.local/bin/quillmate", "{H}/.local/lib/quillmate/quillmate",
                "{H}/.config/autostart/quillmate.desktop"},
       .untouched = {"{H}"}},
      // An upgrade over a list from before the record, with the XDG folders changed since:
      // the old entries go.
      {.name = "upgrade_from_an_earlier_list_with_xdg_changed",
       .steps = {kInstall,
                 kMine,
                 {.run = "earlier_list"},
                 {.run = "XDG_CONFIG_HOME=\"$H/cfg\" XDG_DATA_HOME=\"$H/data\" install",
                  .out = {"autostart:     {H}/cfg/autostart/quillmate.desktop\n"}},
                 {.run = "test ! -e \"$H/.config/autostart/quillmate.desktop\" && "
                         "test ! -e \"$H/.local/share/applications/quillmate.desktop\" && "
                         "test -f \"$H/cfg/autostart/quillmate.desktop\" && test -f "
                         "\"$H/data/applications/quillmate.desktop\""},
                 {.run = "XDG_CONFIG_HOME=\"$H/cfg\" XDG_DATA_HOME=\"$H/data\" uninstall",
                  .out = {"Quillmate removed"}}},
       .exist = kMineLeft,
       .gone =
           kUser + std::vector<std::string>{"{H}/cfg/autostart/quillmate.desktop", "{H}/data/applications"}},
      // A moved prefix: what was not found is said, nothing is removed, exit 1.
      {.name = "moved_prefix",
       .steps = {{.run = "install --prefix \"$T/p1\""},
                 {.run = "mv \"$T/p1\" \"$T/p2\"", .snapshot = true},
                 {.run = "uninstall --prefix \"$T/p2\"",
                  .exit_code = 1,
                  .err = {"was written by the install in {T}/p1/lib/quillmate, not by one in this folder",
                          "and {T}/p1/lib/quillmate is not found; nothing removed."},
                  .not_printed = {"Quillmate removed"}}},
       .untouched = {"p2"}},
      {.name = "moved_prefix_earlier_list",
       .steps =
           {{.run = "install --prefix \"$T/p1\""},
            {.run = "P=$T/p1; earlier_list \"$P/lib/quillmate\" \"$P/bin/quillmate\" "
                    "\"$P/share/applications/quillmate.desktop\" \"$P/etc/xdg/autostart/quillmate.desktop\"; "
                    "mv \"$T/p1\" \"$T/p2\"",
             .snapshot = true},
            {.run = "uninstall --prefix \"$T/p2\"",
             .exit_code = 1,
             .err = {"{T}/p2/lib/quillmate/installed-files lists the files of the install in "
                     "{T}/p1/lib/quillmate",
                     "is not found; nothing removed."}}},
       .untouched = {"p2"}},
      // The folders the install made go once empty; a folder of the user's stays.
      {.name = "folders_made_are_removed",
       .steps = {{.run = "install --prefix \"$T/opt\""},
                 kInstall,
                 {.run = "uninstall --prefix \"$T/opt\""},
                 kUninstall},
       .gone = {"opt", "{H}/.local", "{H}/.config"},
       .nothing_else = true},
      {.name = "users_empty_folder_in_map_data",
       .steps = {kInstall,
                 {.run = "mkdir \"$L/map-data/drafts\""},
                 kInstall,
                 {.run = "test -d \"$L/map-data/drafts\""},
                 kUninstall},
       .exist = {"{H}/.local", "{H}/.local/lib", "{H}/.local/lib/quillmate",
                 "{H}/.local/lib/quillmate/map-data", "{H}/.local/lib/quillmate/map-data/drafts"},
       .gone = kUser,
       .nothing_else = true},

      // 3. The user's dictionary is loaded after the shipped ones, through reinstalls and
      // upgrades, as the program loads them.
      {.name = "users_dictionary_wins_after_a_reinstall",
       .steps = {{.run = "typed \"$STAGE/map-data\" 'dont '", .out = {"don't "}},
                 kInstall,
                 kMine,
                 {.run = "typed \"$L/map-data\" 'dont '", .out = {"do not (mine) "}},
                 kInstall,
                 {.run = "typed \"$L/map-data\" 'dont '", .out = {"do not (mine) "}},
                 kUninstall},
       .exist = kMineLeft,
       .gone = kUser},
      {.name = "users_dictionary_wins_after_an_upgrade",
       .steps = {kInstall,
                 kMine,
                 {.run = "earlier_list; typed \"$L/map-data\" 'dont '", .out = {"don't "}},
                 kInstall,
                 {.run = "typed \"$L/map-data\" 'dont '", .out = {"do not (mine) "}}},
       .exist = {"{H}/.local/lib/quillmate/map-data/mine.map"}},

      // 4. Modes whatever the umask; the home spelled otherwise; relative XDG values; a
      // system prefix's entries.
      {.name = "umask_077",
       .steps = {{.run = "umask 077; install --prefix \"$T/usr\" && install"},
                 {.run = "bad=$(find \"$T/usr\" \"$L\" \"$H/.local/bin\" \"$H/.local/share/applications\" "
                         "\"$H/.config/autostart\" ! -perm -o=r -o -type d ! -perm -o=x); echo \"$bad\"; "
                         "test -z \"$bad\""},
                 {.run = "stat -c %a \"$T/usr/lib/quillmate/quillmate\" \"$T/usr/bin/quillmate\" "
                         "\"$T/usr/share/applications/quillmate.desktop\" \"$T/usr/lib/quillmate/map-data\"",
                  .out = {"755\n755\n644\n755\n"}}},
       .exist = installed_in("usr", false) + kUser},
      {.name = "home_with_a_trailing_slash",
       .steps = {{.run = "HOME=\"$H/\" install",
                  .out = {"launcher:      {H}/.local/bin/quillmate\n",
                          "desktop entry: {H}/.local/share/applications/quillmate.desktop\n",
                          "autostart:     {H}/.config/autostart/quillmate.desktop\n"}},
                 kUninstall},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},
      {.name = "home_with_a_double_slash",
       .steps = {{.run = "HOME=\"${H%/*}//${H##*/}\" install",
                  .out = {"autostart:     {H}/.config/autostart/quillmate.desktop\n"}},
                 {.run = "HOME=\"${H%/*}//${H##*/}//\" uninstall",
                  .out = {"Quillmate removed from {H}/.local\n"}}},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},
      {.name = "prefix_naming_local_through_a_link",
       .steps = {{.run = "mkdir \"$H/.local\"; ln -s .local \"$H/local-link\"", .snapshot = true},
                 {.run = "install --prefix \"$H/local-link\"",
                  .out = {"launcher:      {H}/.local/bin/quillmate\n",
                          "autostart:     {H}/.config/autostart/quillmate.desktop\n"}},
                 {.run = "test ! -e \"$H/.local/etc\""},
                 kUninstall},
       .gone = kUser,
       .nothing_else = true},
      {.name = "relative_xdg_values",
       .steps = {{.run = "mkdir \"$T/here\"", .snapshot = true},
                 {.run = "cd \"$T/here\"; XDG_CONFIG_HOME=config XDG_DATA_HOME=data install",
                  .out = {"desktop entry: {H}/.local/share/applications/quillmate.desktop\n",
                          "autostart:     {H}/.config/autostart/quillmate.desktop\n"}},
                 {.run = "cd \"$T/here\"; XDG_CONFIG_HOME=config XDG_DATA_HOME=data uninstall",
                  .out = {"Quillmate removed"}}},
       .gone = kUser,
       .untouched = {"here"},
       .nothing_else = true},
      {.name = "system_prefix",
       .steps =
           {{.run = "install --prefix \"$T/usr/local\"",
             .out =
                 {"note: desktops start at login only the entries in $XDG_CONFIG_DIRS/autostart "
                  "(/etc/xdg/autostart) and ~/.config/autostart; {T}/usr/local/etc/xdg is not one of them",
                  "note: desktops read menu entries from $XDG_DATA_DIRS/applications; {T}/usr/local/share is "
                  "not one of them"}},
            {.run = "XDG_CONFIG_DIRS=\"$T/usr/local/etc/xdg:/etc/xdg\" XDG_DATA_DIRS=\"$T/usr/local/share/\" "
                    "install --prefix \"$T/usr/local\"",
             .not_printed = {"note: desktops"}},
            {.run = "uninstall --prefix \"$T/usr/local\"",
             .out = {"Quillmate removed from {T}/usr/local\n"}}},
       .gone = {"usr"},
       .nothing_else = true},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());

  // 5. One run at a time on a program folder: a run held at a point (after the lock, the
  // record, a file, just before the list) while another starts; the second waits, and
  // the folder ends wholly installed or wholly removed.
  const std::string waits = "another install or uninstall of {H}/.local/lib/quillmate is running; waiting for it to end";
  for (const std::string point : {"locked", "pending", "file-10", "list-temp"}) {
    rows.push_back({.name = "uninstall_during_a_new_install_at_" + ident(point),
                    .steps = {{.run = "beside " + point + " install uninstall",
                               .out = {"first: 0\n", "second: 0\n", "Quillmate installed in {H}/.local/lib/quillmate\n",
                                       "Quillmate removed from {H}/.local\n", "uninstall.sh: " + waits}}},
                    .gone = {"{H}/.local", "{H}/.config"},
                    .nothing_else = true});
  }
  for (const std::string point : {"locked", "removed"}) {
    rows.push_back({.name = "install_during_an_uninstall_at_" + point,
                    .steps = {kInstall,
                              kMine,
                              {.run = "beside " + point + " uninstall install",
                               .out = {"first: 0\n", "second: 0\n", "Quillmate removed from {H}/.local\n",
                                       "Quillmate installed in {H}/.local/lib/quillmate\n", "install.sh: " + waits}},
                              {.run = "grep -qF quillmate-map \"$L/install-record\""},
                              kUninstall},
                    .exist = kMineLeft,
                    .gone = kUser,
                    .nothing_else = true});
  }
  const std::vector<Row> at_once = {
      {.name = "two_installs_at_once_into_a_new_prefix",
       .steps = {{.run = "beside chain install install --prefix \"$T/new/p\"",
                  .out = {"first: 0\n", "second: 0\n",
                          "install.sh: another install or uninstall of {T}/new/p/lib/quillmate is running"}},
                 {.run = "uninstall --prefix \"$T/new/p\"", .out = {"Quillmate removed from {T}/new/p\n"}}},
       .gone = {"new"},
       .nothing_else = true},
      {.name = "two_installs_at_once_over_an_install",
       .steps = {kInstall,
                 {.run = "beside file-10 install install",
                  .out = {"first: 0\n", "second: 0\n", "install.sh: " + waits}},
                 kUninstall},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},
      // Started together, unheld: whichever runs first, the end is whole.
      {.name = "install_and_uninstall_started_together",
       .steps = {{.run = "install >\"$W/i\" 2>&1 & uninstall >\"$W/u\" 2>&1 || true; wait $!; "
                         "if [ -e \"$L\" ]; then uninstall; fi"}},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},

      // 6. What cannot be read is a failure that changes nothing.
      {.name = "unreadable_record_and_list",
       .steps = {kInstall,
                 {.run = "copies; chmod 000 \"$L/install-record\" \"$L/installed-files\"; as_user true",
                  .snapshot = true},
                 {.run = "as_user \"$W/scripts/uninstall.sh\"",
                  .exit_code = 1,
                  .err = {"uninstall.sh: {H}/.local/lib/quillmate/install-record cannot be read by ",
                          ", so what the installation holds is not known; nothing removed.\n",
                          "uninstall.sh: uninstall as the user who installed it (the owner of "
                          "{H}/.local/lib/quillmate).\n"},
                  .not_printed = {"Quillmate removed"}},
                 {.run = "as_user \"$W/scripts/install.sh\" --stage \"$W/b/stage\"",
                  .exit_code = 1,
                  .err = {"install.sh: stopped before changing anything: {H}/.local/lib/quillmate/install-record "
                          "cannot be read by "},
                  .compare = true},
                 {.run = "chmod 644 \"$L/install-record\"; as_user \"$W/scripts/uninstall.sh\"",
                  .exit_code = 1,
                  .err = {"uninstall.sh: {H}/.local/lib/quillmate/installed-files cannot be read by ",
                          "nothing removed.\n"}}},
       .exist = kUser,
       .untouched = {"{H}"}},
      {.name = "unreadable_stage_folder",
       .steps = {{.run = "copies; chmod 000 \"$W/b/stage/fonts\"", .snapshot = true},
                 {.run = "as_user \"$W/scripts/install.sh\" --stage \"$W/b/stage\"",
                  .exit_code = 1,
                  .err = {"/b/stage/fonts cannot be read by ", "install.sh: stopped before changing anything.\n"},
                  .not_printed = {"Quillmate installed"}}},
       .nothing_else = true},
      {.name = "unreadable_stage_file",
       .steps = {{.run = "copies; chmod 000 \"$W/b/stage/fonts/Raleway-Bold.ttf\" \"$W/b/tools/quillmate-map/quillmate-map\"",
                  .snapshot = true},
                 {.run = "as_user \"$W/scripts/install.sh\" --stage \"$W/b/stage\"",
                  .exit_code = 1,
                  .err = {"/b/stage/fonts/Raleway-Bold.ttf cannot be read by ",
                          "/b/tools/quillmate-map/quillmate-map cannot be read by ",
                          "install.sh: stopped before changing anything.\n"}}},
       .nothing_else = true},

      // 7. A HOME that is not an absolute path to a folder is refused before anything is
      // written; --prefix works without one.
      {.name = "home_not_usable",
       .steps = {{.run = "mkdir -p \"$T/here/home\"", .snapshot = true},
                 {.run = "cd \"$T/here\"; for home in / home . ''; do HOME=$home install || echo \"exit $?\"; "
                         "HOME=$home uninstall || echo \"exit $?\"; done; (unset HOME; install || echo \"exit $?\"; "
                         "uninstall || echo \"exit $?\")",
                  .out = {"exit 1\nexit 1\nexit 1\nexit 1\nexit 1\nexit 1\nexit 1\nexit 1\nexit 1\nexit 1\n"},
                  .err = {"install.sh: HOME is /, which is no one's home folder; set HOME to your home folder, or "
                          "name the folder to install in with --prefix DIR. Nothing was changed.\n",
                          "uninstall.sh: HOME is /, which is no one's home folder; set HOME to your home folder, or "
                          "name the installation's folder with --prefix DIR. Nothing was removed.\n",
                          "install.sh: HOME (home) is not an absolute path; set HOME",
                          "uninstall.sh: HOME (.) is not an absolute path; set HOME",
                          "install.sh: HOME is empty; set HOME", "uninstall.sh: HOME is empty; set HOME",
                          "install.sh: HOME is not set; set HOME", "uninstall.sh: HOME is not set; set HOME"},
                  .not_printed = {"unbound", "realpath", "Quillmate installed"}},
                 {.run = "cd \"$T/here\"; (unset HOME; install --prefix \"$T/p\" && uninstall --prefix \"$T/p\"); "
                         "HOME= install --prefix \"$T/p\" && HOME=/ uninstall --prefix \"$T/p\"",
                  .out = {"Quillmate installed in {T}/p/lib/quillmate\n", "Quillmate removed from {T}/p\n"}}},
       .gone = {"p", "/.local/lib/quillmate"},
       .untouched = {"here"},
       .nothing_else = true},

      // 9. The dictionary tool beside the launcher: it works from anywhere, and it is the
      // installation's like the launcher (a copy of the user's own there stops the install).
      {.name = "dictionary_tool_beside_the_launcher",
       .steps = {{.run = "install", .out = {"  quillmate-map: {H}/.local/bin/quillmate-map\n"}},
                 {.run = "cd \"$T\"; mkdir maps; printf 'qm\\tQuillmate\\n' >list.tsv; "
                         "\"$H/.local/bin/quillmate-map\" pack --list list.tsv --whole-words --out maps/q.map && "
                         "\"$H/.local/bin/quillmate-map\" check --maps maps && printf 'qm ' | "
                         "\"$H/.local/bin/quillmate-map\" try --maps maps",
                  .out = {"Quillmate "}},
                 {.run = "rm -r \"$T/maps\" \"$T/list.tsv\"; echo '#!/bin/sh' >\"$H/.local/bin/quillmate-map\"",
                  .snapshot = true},
                 {.run = "install",
                  .exit_code = 1,
                  .err = {"install.sh: {H}/.local/bin/quillmate-map is not a file that an install of "
                          "{H}/.local/lib/quillmate wrote; move it away if it is yours\n"},
                  .compare = true},
                 {.run = "uninstall",
                  .exit_code = 1,
                  .err = {"uninstall.sh: kept {H}/.local/bin/quillmate-map: not the file the install wrote"}}},
       .exist = {"{H}/.local/bin/quillmate-map"},
       .gone = {"{H}/.local/bin/quillmate", "{H}/.local/lib"}},
  };
  rows.insert(rows.end(), at_once.begin(), at_once.end());

  // 8. An install cut short at any point of each phase (killed: nothing of it cleans up),
  // then the uninstall: nothing is left that the uninstall does not remove.
  for (const std::string point : {"chain-temp", "chain", "pending", "folders", "file-0", "file-20", "record-temp",
                                  "list-temp"}) {
    rows.push_back({.name = "new_install_killed_at_" + ident(point),
                    .steps = {{.run = "killed_at " + point, .out = {"killed: 137\n"}},
                              {.run = "uninstall",
                               .out = {"Quillmate removed from {H}/.local\n"},
                               .err = point.starts_with("chain")
                                          ? std::vector<std::string>{"uninstall.sh: removed {H}/.quillmate-install-",
                                                                     ", left by an install cut short\n"}
                                          : std::vector<std::string>{}}},
                    .gone = {"{H}/.local", "{H}/.config"},
                    .nothing_else = true});
  }
  for (const std::string point : {"pending-temp", "file-0", "file-20", "record-temp", "list-temp"}) {
    rows.push_back({.name = "reinstall_killed_at_" + ident(point),
                    .steps = {kInstall, kMine, {.run = "killed_at " + point, .out = {"killed: 137\n"}}, kUninstall},
                    .exist = kMineLeft,
                    .gone = kUser,
                    .nothing_else = true});
  }
  const std::vector<Row> cut = {
      {.name = "new_install_killed_after_the_lock",
       .steps = {{.run = "killed_at locked", .out = {"killed: 137\n"}},
                 {.run = "uninstall", .exit_code = 1, .err = {"uninstall.sh: no Quillmate installation in {H}/.local\n"}}},
       .nothing_else = true},
      // A SIGTERM from outside while the files are written.
      {.name = "install_terminated_from_outside",
       .steps = {{.run = "QM_INSTALL_TEST_SIGNAL='file-5 STOP' \"$SCRIPTS/install.sh\" --stage \"$STAGE\" >/dev/null "
                         "2>\"$W/err\" & a=$!; "
                         "until [ \"$(sed 's/.*) //' /proc/$a/stat | cut -d' ' -f1)\" = T ]; do sleep 0.02; done; "
                         "kill -TERM $a; kill -CONT $a; s=0; wait $a || s=$?; echo \"exit $s\"; cat \"$W/err\"",
                  .out = {"exit 143\n", "install.sh: stopped partway, while writing {H}/.local/lib/quillmate/",
                          "install again to finish, or remove it with scripts/uninstall.sh.\n"}},
                 kUninstall},
       .gone = {"{H}/.local", "{H}/.config"},
       .nothing_else = true},
  };
  rows.insert(rows.end(), cut.begin(), cut.end());
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallScripts, ::testing::ValuesIn(all_rows()),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace qm
