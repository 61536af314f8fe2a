// The hlxpipe command's JSON of attributes reads back as the same
// attributes, for every type, bytes that are not UTF-8 included (which the
// command writes as {"$base64": ...}, in a list as well).
#include <gtest/gtest.h>

#include <string>

#include "cli/attributes.h"
#include "cli/json.h"
#include "hlxpipe/foundation/HLXDictionary.h"

TEST(CliJson, AttributesSurviveTheirOwnJson) {
  const std::string cases[] = {
      "S=plain",
      std::string("B=\xff\xfe\x01", 6),
      std::string("L:l=a,\xff\xfe,,c", 13),  // a list item that is not UTF-8
      "I:i=-2147483648",
      "D:d={\"x\":{\"y\":\"z\"},\"n\":[\"1\",\"2\"]}",
  };
  for (const std::string& argument : cases) {
    SCOPED_TRACE(argument);
    HLXDictionary attributes;
    std::string error;
    ASSERT_TRUE(hlxcli::addAttributeArgument(argument, &attributes, &error)) << error;
    const std::string written = hlxcli::dictionaryJson(attributes);
    hlxcli::Json json;
    ASSERT_TRUE(hlxcli::parseJson(written, &json, &error)) << written << ": " << error;
    HLXDictionary again;
    ASSERT_TRUE(hlxcli::addJsonAttributes(json, &again, &error)) << written << ": " << error;
    EXPECT_TRUE(again == attributes) << written;
  }
}

TEST(CliJson, ABinaryListItemNeedsBase64Text) {
  hlxcli::Json json;
  std::string error;
  ASSERT_TRUE(hlxcli::parseJson("{\"L\":[\"a\",{\"$base64\":7}]}", &json, &error));
  HLXDictionary attributes;
  EXPECT_FALSE(hlxcli::addJsonAttributes(json, &attributes, &error));
  EXPECT_NE(error.find("$base64 needs base64 text"), std::string::npos) << error;
}
