// The key index's hash reads a key in words; a key of any length, held in
// a block of exactly its size, is read within its bytes (the address
// sanitizer build shows a read past them), and every byte counts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/base/key_index.h"
#include "hlxpipe/foundation/HLXDictionary.h"

TEST(KeyIndex, EveryKeyLengthIsHashedWithinItsBytes) {
  for (std::size_t n = 1; n <= 80; ++n) {
    SCOPED_TRACE(n);
    const std::unique_ptr<char[]> key(new char[n]);
    std::memset(key.get(), 'k', n);
    const uint64_t before = hlxpipe::detail::hashKey(std::string_view(key.get(), n));
    // A change in the first or the last byte changes the hash.
    key[0] = 'x';
    const uint64_t first = hlxpipe::detail::hashKey(std::string_view(key.get(), n));
    key[0] = 'k';
    key[n - 1] = 'x';
    const uint64_t last = hlxpipe::detail::hashKey(std::string_view(key.get(), n));
    EXPECT_NE(before, first);
    EXPECT_NE(before, last);
  }
}

// Enough keys of every length that the dictionary indexes them.
TEST(KeyIndex, KeysOfEveryLengthAreFoundInAnIndexedDictionary) {
  HLXDictionary dictionary(nullptr);
  for (int32_t n = 1; n <= 80; ++n) dictionary.set(TStr(std::string(static_cast<size_t>(n), 'k')), n);
  for (int32_t n = 1; n <= 80; ++n) {
    EXPECT_EQ(dictionary.getLong(TStr(std::string(static_cast<size_t>(n), 'k'))), n) << n;
  }
}
