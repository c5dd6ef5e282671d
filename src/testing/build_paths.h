#pragma once

// Where this build keeps the files the tests run or load. The values are
// written into one generated source at configure time rather than passed as
// compile definitions: an absolute path on a compile command makes every
// clone at another path miss the compiler cache.

namespace fp::testing {

// The checkout the build was configured from.
const char* SourceRoot();
// src/testing of that checkout (the camera and model generator scripts).
const char* TestingDir();
// The ONNX Runtime shared library setup placed under third_party/.
const char* OrtLibrary();
// The agent binary of this build tree, and its twin with the test-only
// native fault hook.
const char* AgentBinary();
const char* FaultyAgentBinary();
// The stand-in GPU management library the detector tests load.
const char* FakeNvml();

}  // namespace fp::testing
