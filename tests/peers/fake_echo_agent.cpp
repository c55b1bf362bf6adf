// A JSON-RPC agent on stdio for the transport tests and benchmark. Each
// request line {"id", "method", "params"} is answered by its method:
//   echo     {"id", "result": params}
//   fail     {"id", "error": {"code": -32601, "message": "no such method"}}
//   silent*  no answer (any method starting with "silent")
//   late     the answer to echo, after params.delay_ms
//   garbage  a line that is not JSON, then the answer to echo
//   exit     ends the process at once (status 3)
// Answers go out in the order the requests came.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    const std::string method = message.value("method", "");
    auto id = message.value("id", nlohmann::json());
    auto params = message.value("params", nlohmann::json());
    if (method == "exit") return 3;
    if (!method.starts_with("silent")) {
      if (method == "late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(params.value("delay_ms", 0)));
      }
      if (method == "garbage") out += "this is not json {\n";
      nlohmann::json answer = {{"id", id}};
      if (method == "fail") {
        answer["error"] = {{"code", -32601}, {"message", "no such method"}};
      } else {
        answer["result"] = params;
      }
      out += answer.dump();
      out += '\n';
    }
    // Flush when no more input waits, so bursts go out in one write; after
    // a silent request too, or an answer held back behind one is never sent.
    if (std::cin.rdbuf()->in_avail() <= 0) {
      std::cout << out << std::flush;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  return 0;
}
