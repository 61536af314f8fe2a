// `hlxpipe describe PREFIX [FACILITY]`: what a running server offers, from
// system.listFacilities, each facility's index and methodInformation.
#include <cstdio>

#include "cli/attributes.h"
#include "cli/cli.h"

namespace hlxcli {
namespace {

// Asks a running server about itself, gathers everything in one string and prints it only when
// every facility answered. For each facility readFacility fetches the list of codes and then
// questions each code in turn, storing name and description in a Code; facilityText or
// facilityJson turns that list into output. All questions go one after another over the same
// conduit and share one deadline. A Code without a description keeps an empty info and is still
// shown by name.
struct Code {
  std::string name;
  HLXDictionary info{nullptr};  // what methodInformation told; may be empty
};

// The failure that an answer reports (its EMSG), or empty when it reports
// success.
std::string failureOf(const HLXPipePacket& answer) {
  if (!answer.hasIntAttribute("RSCD") || answer.attributeAsInt("RSCD") == 0) return std::string();
  const std::string text(answer.attributeAsString("EMSG").view());
  return text.empty() ? "failed with result " + std::to_string(answer.attributeAsInt("RSCD"))
                      : text;
}

// The codes of one facility with what each says of itself; kExitNoAnswer
// when the server stopped answering, kExitCallFailed (and *failure) when
// it refused (no such facility).
int readFacility(HLXPipeNamedConduit* conduit, const std::string& facility,
                 const Deadline& deadline, std::vector<Code>* codes, std::string* failure) {
  HLXPipePacket index(TStr(facility + ".index"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket listed(HLXPipe::Unspecified);
  if (!ask(conduit, &index, &listed, deadline.left())) return kExitNoAnswer;
  *failure = failureOf(listed);
  if (!failure->empty()) return kExitCallFailed;
  for (const TStr& name : listed.attributeAsStringList("MLST")) {
    HLXPipePacket question(TStr(facility + ".methodInformation"), nullptr, HLXPipe::Synchronous);
    question.setAttribute("MTHN", name);
    HLXPipePacket answer(HLXPipe::Unspecified);
    if (!ask(conduit, &question, &answer, deadline.left())) return kExitNoAnswer;
    Code code;
    code.name = std::string(name.view());
    if (answer.hasDictionaryAttribute("MTHI")) code.info = answer.attributeAsDictionary("MTHI");
    codes->push_back(std::move(code));
  }
  return kExitOk;
}

// One facility as people read it: each code, its DESC, and the other
// entries of what it told (ARGS and REPL by name, anything else as JSON).
std::string facilityText(const std::string& facility, const std::vector<Code>& codes) {
  std::string out = oneLine(facility) + "\n";
  for (const Code& code : codes) {
    out += "  " + oneLine(facility + "." + code.name);
    // DESC goes on the line of the code only when it is a string. With another type it appears
    // nowhere in the text form, since the loop below skips the key in any case.
    if (code.info.typeOf("DESC") == eValueString) {
      out += "  " + oneLine(std::string(code.info.getString("DESC").view()));
    }
    out += "\n";
    for (const TStr& key : code.info.keys()) {
      if (key == "DESC") continue;
      const HLXValue value = code.info.getValue(key);
      const HLXDictionary* entries = value.toDictionary();
      // Both tests are needed: the type picks out dictionaries, and the pointer must not be null
      // before its keys are read below.
      if (value.type() != eValueDictionary || entries == nullptr) {
        out += "    " + attributeText(std::string(key.view()), value) + "\n";
        continue;
      }
      for (const TStr& name : entries->keys()) {
        // One line for each entry, led by the outer key: ARGS with the entries "a" and "b" gives
        // two lines starting with ARGS.
        out += "    " + oneLine(std::string(key.view())) + " " + oneLine(std::string(name.view())) +
               "  " + oneLine(std::string(entries->getValue(name).toString().view())) + "\n";
      }
    }
  }
  return out;
}

std::string facilityJson(const std::vector<Code>& codes) {
  std::string out = "{";
  for (const Code& code : codes) {
    // More than the opening brace means that a code was already written, so a comma is due. No
    // codes give "{}".
    if (out.size() > 1) out += ",";
    out += jsonString(code.name) + ":" + dictionaryJson(code.info);
  }
  return out + "}";
}

}  // namespace

int runDescribe(const Options& given) {
  // The prefix is -p's or the first operand; a facility may follow.
  Options options = given;
  std::vector<std::string> rest = given.operands;
  if (!given.prefixGiven && !rest.empty()) {
    options.prefix = rest.front();
    rest.erase(rest.begin());
  }
  if ((!given.prefixGiven && given.operands.empty()) || rest.size() > 1) {
    return fail(kExitUsage, "describe needs PREFIX (or -p PREFIX) and, if wanted, FACILITY");
  }
  const Deadline deadline(options.timeoutMs);
  int status = kExitOk;
  HLXPipeNamedConduit* conduit = connectServer(options, false, deadline, &status);
  if (conduit == nullptr) return status;
  TList<TStr> facilities;
  if (rest.size() == 1) {
    facilities.append(TStr(rest.front()));
  } else {
    HLXPipePacket list(TStr("system.listFacilities"), nullptr, HLXPipe::Synchronous);
    HLXPipePacket answer(HLXPipe::Unspecified);
    if (!ask(conduit, &list, &answer, deadline.left())) {
      disconnect(conduit, deadline);
      return fail(kExitNoAnswer, "the server of \"" + options.prefix + "\" did not list its facilities");
    }
    facilities = answer.attributeAsStringList("FLST");
  }
  std::string out = options.json ? "{\"prefix\":" + jsonString(options.prefix) + ",\"facilities\":{" : "";
  bool first = true;
  for (const TStr& facility : facilities) {
    std::vector<Code> codes;
    std::string failure;
    const int read = readFacility(conduit, std::string(facility.view()), deadline, &codes, &failure);
    if (read == kExitNoAnswer) {
      status = fail(kExitNoAnswer, "facility \"" + std::string(facility.view()) + "\" did not answer");
      break;
    }
    if (read != kExitOk) {
      status = fail(read, "facility \"" + std::string(facility.view()) + "\": " + failure);
      break;
    }
    if (options.json) {
      out += std::string(first ? "" : ",") + jsonString(std::string(facility.view())) + ":" +
             facilityJson(codes);
    } else {
      out += facilityText(std::string(facility.view()), codes);
    }
    first = false;
  }
  if (options.json) out = shownJson(options, out + "}}");
  if (status == kExitOk) std::fwrite(out.data(), 1, out.size(), stdout);
  disconnect(conduit, deadline);
  return status;
}

}  // namespace hlxcli
