// Answers reach only the client that asked. Honest hlxpipe-send clients
// echo secrets of their own while a hostile program of the same user forges
// packets to the server and answers into the clients' pipes: no client may
// ever print a forged or another client's answer. And with nobody hostile,
// no client takes the goodbye answer of a client that is leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "platform/platform.h"
#include "server/named_fixture.h"

namespace {

namespace platform = hlxpipe::platform;
using hlxload::Outcome;

struct Tally {
  int32_t own = 0;      // exit 0 with exactly its own answer
  int32_t refused = 0;  // a clear failure: exit 1, an error line, no answer printed
  int32_t foreign = 0;  // printed a forged answer, another client's, or exit 0 without its own
  int32_t unclear = 0;  // anything else: hung, crashed, failed without saying why

  [[nodiscard]] std::string text() const {
    return std::to_string(own) + " own answers, " + std::to_string(refused) +
           " clear failures, " + std::to_string(foreign) + " forged or foreign answers, " +
           std::to_string(unclear) + " unclear ends";
  }
};

void count(const Outcome& outcome, const std::string& secret, Tally* tally) {
  const std::vector<std::string> secrets = hlxload::valuesOf(outcome.out, "SECRET");
  const bool printedOther =
      std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) { return s != secret; });
  const bool own = outcome.status == 0 && secrets.size() == 1 && !printedOther &&
                   hlxload::addressOf(outcome.out) == "test.RESP";
  if (printedOther || outcome.out.find("FORGED") != std::string::npos ||
      (outcome.status == 0 && !own)) {
    if (++tally->foreign <= 3) ADD_FAILURE() << "client " << secret << " printed:\n" << outcome.out;
  } else if (own) {
    ++tally->own;
  } else if (outcome.status == 1 && secrets.empty() &&
             outcome.err.find("hlxpipe-send: ") != std::string::npos) {
    ++tally->refused;
  } else if (++tally->unclear <= 3) {
    ADD_FAILURE() << "client " << secret << ": status " << outcome.status << "\n"
                  << outcome.out << outcome.err;
  }
}

class Neighbours : public hlxload::ServerTest {};

TEST_F(Neighbours, AHostileNeighbourNeverGetsAClientAnotherClientsAnswer) {
  constexpr int32_t kBatch = 40;
  const int32_t batches = hlxload::scaled(3, 250);
  const std::string stopFile = scratch_.file("stop");
  const std::string role =
      prefix_ + ":" + std::to_string(hlxload::scaled(60000, 3600000)) + ":" + stopFile;
  platform::Handle input = nullptr;
  platform::Handle output = nullptr;
  uint32_t attacker = 0;
  ASSERT_TRUE(platform::spawnProcess(hlxload::childProgram("hostile_peer").c_str(), role.c_str(),
                                     true, &input, &output, &attacker));
  (void)platform::closeHandle(input);
  Tally tally;
  for (int32_t batch = 0; batch < batches; ++batch) {
    std::vector<std::string> commands;
    std::vector<std::string> secrets;
    for (int32_t i = 0; i < kBatch; ++i) {
      secrets.push_back(std::string("b").append(std::to_string(batch)).append("-").append(std::to_string(i)));
      commands.push_back(hlxload::sendCommand(prefix_, 3000, "test.echo SECRET=" + secrets.back()));
    }
    const std::vector<Outcome> outcomes = hlxload::runTogether(scratch_, commands, 15000);
    for (size_t i = 0; i < outcomes.size(); ++i) count(outcomes[i], secrets[i], &tally);
  }
  std::ofstream(stopFile) << "stop\n";
  const std::string attack = hlxload::readAll(output);
  (void)platform::closeHandle(output);
  int32_t code = -1;
  EXPECT_EQ(platform::waitForProcess(attacker, 10000, &code), platform::kErrorSuccess);
  EXPECT_EQ(code, 0) << attack;

  EXPECT_EQ(tally.foreign, 0);
  EXPECT_EQ(tally.unclear, 0);
  EXPECT_GT(tally.own, 0) << "no honest client was served at all";
  hlxload::figure("hostile neighbour, " + std::to_string(batches * kBatch) +
                  " honest clients: " + tally.text() + "; " + attack.substr(0, attack.find('\n')));
}

// Clients whose handshake is answered too late give up and say goodbye
// while others wait for their answers: the server is held still (as a busy
// machine would) while one wave of impatient and one of patient clients
// connects. Each goodbye is answered ("RCOD=cndTerm"), and that answer must
// reach only the client leaving.
TEST_F(Neighbours, NoClientTakesADepartingClientsGoodbyeAnswer) {
  constexpr int32_t kWave = 20;
  const int32_t rounds = hlxload::scaled(3, 40);
  Tally impatient;
  Tally patient;
  int32_t goodbyes = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    std::vector<std::string> commands;
    std::vector<std::string> secrets;
    for (int32_t i = 0; i < 2 * kWave; ++i) {
      secrets.push_back(std::string("g").append(std::to_string(round)).append("-").append(std::to_string(i)));
      const bool late = i >= kWave;
      commands.push_back(std::string(late ? "sleep 0.9; " : "") +
                         hlxload::sendCommand(prefix_, late ? 6000 : 1000,
                                              "test.echo SECRET=" + secrets.back()));
    }
    commands.push_back("sleep 1.4; kill -CONT " + std::to_string(server_));
    hlxload::signalProcess(server_, "STOP");
    const std::vector<Outcome> outcomes = hlxload::runTogether(scratch_, commands, 15000);
    hlxload::signalProcess(server_, "CONT");
    for (size_t i = 0; i + 1 < outcomes.size(); ++i) {
      goodbyes += outcomes[i].out.find("RCOD=cndTerm") != std::string::npos ? 1 : 0;
      count(outcomes[i], secrets[i], i < kWave ? &impatient : &patient);
    }
  }
  EXPECT_EQ(goodbyes, 0);
  EXPECT_EQ(impatient.foreign + patient.foreign, 0);
  EXPECT_EQ(impatient.unclear + patient.unclear, 0);
  // The patient ones connected after the server went on: all are answered.
  EXPECT_EQ(patient.own, rounds * kWave);
  hlxload::figure("no attacker, " + std::to_string(rounds) + " rounds with a held server: " +
                  std::to_string(goodbyes) + " clients printed a goodbye answer; impatient: " +
                  impatient.text() + "; patient: " + patient.text());
}

}  // namespace
