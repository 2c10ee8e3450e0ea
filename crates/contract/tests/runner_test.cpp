// The contract-cases runner answers op batch, history, field-key and cost
// cases, so another implementation can be checked line by line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes the input to a file, runs the contract-cases program on it through the shell, and returns
// what it printed to standard output. The tests therefore cover the real program and its line
// protocol, not a library call.
std::string run_cases(const std::string& input) {
  // The process id keeps test processes that run at the same time out of each other's files. Calls
  // within one process share the path, which works because each call removes the directory before
  // it returns.
  auto dir = std::filesystem::temp_directory_path() / ("contract-runner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "in.txt", out = dir / "out.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(in) << input;
  std::string cmd = std::string(QOR_HELPER_DIR) + "/contract-cases < " + in.string() + " > " + out.string();
  // The check is non-fatal, so after a failed run the output is still read and the directory still
  // removed. Both tests include bad cases and still expect status 0: faults are answered in the
  // output, not by the exit status.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream s;
  s << std::ifstream(out).rdbuf();
  std::filesystem::remove_all(dir);
  return s.str();
}

TEST(Runner, AnswersOpBatchCases) {
  const std::string doc = R"({"schema":"qor-arrangement/1","id":"a","projectId":"p","name":"n","instances":{},"variants":{}})";
  // Each input line is a command, a tab and a JSON argument, and gets one output line in the same
  // order. Good and bad cases are mixed to show that a fault in one line does not stop the lines
  // after it.
  std::string input =
      "keys\t{\"op\": \"set_clip_fade\", \"variantId\": \"v\", \"trackId\": \"t\", \"bar\": 4, \"atBeats\": 1.5}\n"
      "keys\tnull\n"
      "apply\t{\"doc\": " + doc + ", \"ops\": [{\"op\": \"set_pickup_bars\", \"pickupBars\": 70}, "
      "{\"op\": \"rename_arrangement\", \"arrangementId\": \"a\", \"name\": \"m\"}]}\n"
      "apply\t{\"doc\": {\"__proto__\": 1}, \"ops\": []}\n"
      "history\t{\"doc\": " + doc + ", \"steps\": [{\"apply\": [{\"op\": \"set_pickup_bars\", \"pickupBars\": 2}]}, "
      "{\"undo\": true}, {\"redo\": true}, {\"redo\": true}, {\"undoRemote\": null}]}\n"
      "cost\t{\"doc\": null, \"ops\": [{\"op\": \"set_pickup_bars\", \"pickupBars\": 2}], \"cap\": 6}\n"
      "apply\tnot json\n";
  // A pickup of 70 bars is out of range, so op 0 is dropped with its index and reason while the
  // rename still applies. The inverse holds only the rename, and undone shows the old name n
  // again. In the history, undo and redo each add an entry, so head and logged go 1, 2, 3; the
  // second redo has nothing left to redo and gives null. Text that is not JSON gives the bare word
  // error, not an error object.
  std::string expected =
      "[\"var:v:layer:t:clip:4:1.5:fade\"]\n"
      "{\"error\":\"Cannot read properties of null (reading 'op')\"}\n"
      "{\"applied\":[{\"arrangementId\":\"a\",\"name\":\"m\",\"op\":\"rename_arrangement\"}],"
      "\"doc\":{\"id\":\"a\",\"instances\":{},\"name\":\"m\",\"projectId\":\"p\",\"schema\":\"qor-arrangement/1\",\"variants\":{}},"
      "\"dropped\":[{\"detail\":\"pickupBars must be a whole number of bars from 0 to 64\",\"index\":0,"
      "\"op\":{\"op\":\"set_pickup_bars\",\"pickupBars\":70},\"reason\":\"invalid\"}],"
      "\"inverse\":[{\"arrangementId\":\"a\",\"name\":\"n\",\"op\":\"rename_arrangement\"}],"
      "\"undone\":{\"id\":\"a\",\"instances\":{},\"name\":\"n\",\"projectId\":\"p\",\"schema\":\"qor-arrangement/1\",\"variants\":{}}}\n"
      "{\"error\":\"malformed document: __proto__ at /__proto__ is an Object.prototype member name\"}\n"
      "{\"doc\":{\"id\":\"a\",\"instances\":{},\"name\":\"n\",\"pickupBars\":2,\"projectId\":\"p\",\"schema\":\"qor-arrangement/1\",\"variants\":{}},"
      "\"steps\":[{\"dropped\":[],\"head\":1,\"keptRemote\":0,\"logged\":1},{\"dropped\":[],\"head\":2,\"keptRemote\":0,\"logged\":2},"
      "{\"dropped\":[],\"head\":3,\"keptRemote\":0,\"logged\":3},null,null]}\n"
      "[1,63,126,3,true]\n"
      "error\n";
  EXPECT_EQ(run_cases(input), expected);
}

TEST(Runner, AnswersLoweringAndGeometryCases) {
  // The variant's layers map is empty but newLayers is on, so the lane for track t in the expected
  // output has to come from the catalog's track list.
  const std::string doc =
      R"({"schema":"qor-arrangement/1","id":"a","projectId":"p","name":"n",)"
      R"("instances":{"i":{"id":"i","orderKey":"a0","variantId":"v"}},)"
      R"("variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{}}}})";
  const std::string cat = R"({"scenes":[{"id":"s","name":"A","meter":"4/4","loopBars":2}],"tracks":[{"id":"t","sceneId":"s"}]})";
  std::string input = "lower\t{\"doc\": " + doc + ", \"catalog\": " + cat + "}\n" +
                      "geometry\t{\"doc\": " + doc + ", \"catalog\": " + cat +
                      ", \"timing\": {\"sampleRate\": 48000, \"tempo\": 120}}\n" +
                      "lower\t{\"doc\": {}, \"catalog\": {}}\n";
  // Two bars of 4/4 are 8 quarter notes. At tempo 120 a quarter lasts half a second, or 24000
  // frames at 48000 per second, so the block is 8 * 24000 = 192000 frames long. The loop is also
  // two bars, so a single pass fills the block and the first wrap falls on its end.
  std::string expected =
      R"({"blocks":[{"bars":2,"id":"i","kind":"section","lanes":[{"fadeInBeats":0,"fromBar":1,"phaseBeats":0,)"
      R"("stemKey":"t"}],"meter":"4/4","sceneId":"s","sceneName":"A","tag":"A1"}],"deferred":[],)"
      R"("markers":[{"id":"i","instanceId":"i","label":"A 1","lengthBars":2,"lengthQn":8,"meter":"4/4",)"
      R"("missingScene":false,"sceneId":"s","shared":false,"slot":0,"startBar":1,"startQn":0,"tag":"A1",)"
      R"("variantId":"v"}],"phaseJumps":[],"stems":{"t":{"loopBars":2,"meter":"4/4","sceneId":"s",)"
      R"("trackId":"t"}},"totalBars":2,"totalQn":8})"
      "\n"
      R"({"blocks":[{"bars":2,"id":"i","kind":"section","lengthFrames":192000,"lengthQn":8,"meter":"4/4",)"
      R"("startFrame":0,"startQn":0}],"law":"j15","layers":[{"runs":[{"blockId":"i","blockIndex":0,)"
      R"("chainMark":2,"endFrame":192000,"entry":"cold","exit":"tail","firstWrapFrame":192000,"firstWrapQn":8,)"
      R"("gainDb":0,"kind":"lane","lengthQn":8,"loopFrames":192000,"loopQn":8,"passes":[{"lengthFrames":192000,)"
      R"("lengthQn":8,"sourceQn":0,"startFrame":0,"startQn":0}],"phaseFrames":0,"sourceQn":0,"startFrame":0,)"
      R"("startQn":0}],"sceneId":"s","stemKey":"t","trackId":"t"}],"renderedOnly":[],"sampleRate":48000,)"
      R"("tempo":120,"totalFrames":192000,"totalQn":8})"
      "\n"
      "error\n";
  EXPECT_EQ(run_cases(input), expected);
}

}  // namespace
