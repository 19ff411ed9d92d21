# Settings of an installation. Each has a build-time default, baked into a
# generated header, and an environment variable that overrides it at run time
# (see src/lib/installation-settings.h). The defaults are throw-away development
# values; a real installation configures its own.
set(QM_DATAMAP_KEY "AOOxYNRlxQk9OcLKsHGddHFVIJDujqJx9NhIf0RREndr" CACHE STRING
    "Base64 text (44 characters) of the key the datamap files are encrypted with")
set(QM_SERVICE_TOKEN "gmwrfcfmQh6X3vTqJ3949mwnvSWmg1vZZwERdovxgFh0gzvccVcXyRYHJAWrGRlQ" CACHE STRING
    "Access token (64 printable characters) sent to the maker's service")
set(QM_SERVICE_ENDPOINT "https://127.0.0.1" CACHE STRING
    "Scheme and host of the maker's service (the update check adds the port 9111 and its path)")
set(QM_WEBSITE_URL "https://quillmate.example" CACHE STRING
    "Base address of the maker's web site")
set(QM_CA_FILE "" CACHE STRING
    "CA bundle trusted for HTTPS; empty means the system's store")
set(QM_SIGNING_KEY_FILE "" CACHE FILEPATH
    "PEM file of the Ed25519 public key that signs installers; its text becomes the default of
QUILLMATE_SIGNING_KEY (empty: no installer runs)")
set(QM_SIGNING_KEY "")
if(QM_SIGNING_KEY_FILE)
  file(READ ${QM_SIGNING_KEY_FILE} QM_SIGNING_KEY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_SIGNING_KEY_FILE})
endif()
# The PEM text spans lines: escaped for the C string literal of the generated header.
string(REPLACE "\\" "\\\\" QM_SIGNING_KEY_C "${QM_SIGNING_KEY}")
string(REPLACE "\"" "\\\"" QM_SIGNING_KEY_C "${QM_SIGNING_KEY_C}")
string(REPLACE "\n" "\\n" QM_SIGNING_KEY_C "${QM_SIGNING_KEY_C}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/installation-settings.h.in
               ${CMAKE_BINARY_DIR}/generated/installation-settings-defaults.h @ONLY)
