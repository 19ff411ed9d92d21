// Test support: small Windows shortcut files (the Shell Link format), written by the
// tests themselves: a header, and a LinkInfo with or without a LocalBasePath.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

enum class ShortcutLinkInfo { Absent, WithoutLocalPath, WithLocalPath };

inline std::vector<std::uint8_t> shortcut_bytes(ShortcutLinkInfo info, const std::string& local_path = "") {
  std::vector<std::uint8_t> out;
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  // ShellLinkHeader: size, the shell link class id, flags (HasLinkInfo), attributes,
  // three file times, file size, icon index, show command, hot key, reserved.
  u32(0x4C);
  for (std::uint8_t b : {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x46})
    out.push_back(b);
  u32(info == ShortcutLinkInfo::Absent ? 0 : 0x02);
  u32(0x20);
  for (int i = 0; i < 24; ++i) out.push_back(0);
  u32(0);
  u32(0);
  u32(1);
  u16(0);
  u16(0);
  u32(0);
  u32(0);

  if (info != ShortcutLinkInfo::Absent) {
    std::vector<std::uint8_t> body;  // everything after the 28-byte LinkInfo header
    const auto body_u32 = [&](std::uint32_t v) {
      for (int shift = 0; shift < 32; shift += 8) body.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    std::uint32_t flags = 0, volume_offset = 0, local_offset = 0, network_offset = 0;
    if (info == ShortcutLinkInfo::WithLocalPath) {
      // VolumeIDAndLocalBasePath: a VolumeID (size 17, a fixed drive, serial, label
      // offset 16, an empty label), then the path.
      flags = 1;
      volume_offset = 0x1C;
      for (std::uint32_t v : {17u, 3u, 0x12345678u, 16u}) body_u32(v);
      body.push_back(0);
      local_offset = 0x1C + static_cast<std::uint32_t>(body.size());
      body.insert(body.end(), local_path.begin(), local_path.end());
      body.push_back(0);
    } else {
      // A shortcut to a network share: CommonNetworkRelativeLinkAndPathSuffix only.
      flags = 2;
      network_offset = 0x1C;
      const std::string share = "\\\\server\\share";
      body_u32(0x14 + static_cast<std::uint32_t>(share.size()) + 1);
      body_u32(0);
      body_u32(0x14);
      body_u32(0);
      body_u32(0x20000);
      body.insert(body.end(), share.begin(), share.end());
      body.push_back(0);
    }
    const std::uint32_t suffix_offset = 0x1C + static_cast<std::uint32_t>(body.size());
    body.push_back(0);  // an empty CommonPathSuffix
    u32(0x1C + static_cast<std::uint32_t>(body.size()));
    u32(0x1C);
    u32(flags);
    u32(volume_offset);
    u32(local_offset);
    u32(network_offset);
    u32(suffix_offset);
    out.insert(out.end(), body.begin(), body.end());
  }
  u32(0);  // the terminal block of the extra data
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qm::test
