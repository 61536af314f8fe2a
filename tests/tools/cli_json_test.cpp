// The hlxpipe command's JSON of attributes reads back as the same
// attributes, for every type, bytes that are not UTF-8 included (which the
// command writes as {"$base64": ...}, in a list as well, and as a name
// "$base64:..." where the name itself is not UTF-8).
#include <gtest/gtest.h>

#include <string>

#include "cli/attributes.h"
#include "cli/json.h"
#include "hlxpipe/foundation/HLXDictionary.h"

using namespace std::string_literals;

TEST(CliJson, AttributesSurviveTheirOwnJson) {
  const std::string cases[] = {
      "S=plain",
      "B=\xff\xfe\x01"s,
      "L:l=a,\xff\xfe,,c"s,  // a list item that is not UTF-8
      "I:i=-2147483648",
      "D:d={\"x\":{\"y\":\"z\"},\"n\":[\"1\",\"2\"]}",
      "N\xff\x01=v"s,  // a name that is not UTF-8
      "$base64:QQ==:i=3",             // a UTF-8 name that looks like a written one
      "D:d={\"$base64:/w==\":\"nested\"}"s,
      "D:d={\"$base64\":13}"s,  // a dictionary whose one name is the binary marker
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

TEST(CliJson, EveryNameIsWrittenAsAJsonName) {
  HLXDictionary attributes;
  std::string error;
  ASSERT_TRUE(hlxcli::addAttributeArgument("N\xff=v"s, &attributes, &error)) << error;
  EXPECT_EQ(hlxcli::dictionaryJson(attributes), "{\"$base64:Tv8=\":\"v\"}");
  hlxcli::Json json;
  ASSERT_TRUE(hlxcli::parseJson("{\"$base64:!\":1}", &json, &error));
  HLXDictionary refused;
  EXPECT_FALSE(hlxcli::addJsonAttributes(json, &refused, &error));
  EXPECT_NE(error.find("needs base64 text"), std::string::npos) << error;
}

TEST(CliJson, ABinaryListItemNeedsBase64Text) {
  hlxcli::Json json;
  std::string error;
  ASSERT_TRUE(hlxcli::parseJson("{\"L\":[\"a\",{\"$base64\":7}]}", &json, &error));
  HLXDictionary attributes;
  EXPECT_FALSE(hlxcli::addJsonAttributes(json, &attributes, &error));
  EXPECT_NE(error.find("$base64 needs base64 text"), std::string::npos) << error;
}
