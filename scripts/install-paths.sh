# Sourced by install.sh and uninstall.sh: where an installation into a prefix puts its
# files, so both agree on the installation's own paths.
#   installation_paths PREFIX   sets folder, manifest, record, launcher, applications, autostart
installation_paths() {
  local prefix=$1
  folder="$prefix/lib/quillmate"
  manifest="$folder/installed-files"
  # Where the install wrote the launcher and the entries, and the dictionaries it shipped.
  record="$folder/install-record"
  launcher="$prefix/bin/quillmate"
  # The desktop files go where the desktop looks for them: the user's own folders for a
  # per-user prefix, the prefix's share/ and etc/ otherwise.
  if [ "$prefix" = "$HOME/.local" ]; then
    applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
    autostart="${XDG_CONFIG_HOME:-$HOME/.config}/autostart"
  else
    applications="$prefix/share/applications"
    autostart="$prefix/etc/xdg/autostart"
  fi
}
