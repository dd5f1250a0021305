// Floods of wrong passwords from many loopback /24 networks, and right
// logins tried while they last, for the end-to-end tests of the password
// bounds. Every address is in 127.0.0.0/8. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Threads that guess over and over, each try from the next address of its
// turn over the networks PREFIX.N.0/24 (N below networks), so that the
// networks take turns and an address comes again only after 250 of its
// network; or (start_fresh) each try from a /24 never used before. A try
// counts when guess says it was answered.
struct login_flood {
  using guess_fn = std::function<bool(const std::string& from, int n)>;
  std::atomic<bool> running{false};
  std::atomic<int> tries{0};
  std::vector<std::thread> threads;
  std::chrono::steady_clock::time_point began;

  void start(const std::string& prefix, int networks, int thread_count, guess_fn guess) {
    running = true;
    began = std::chrono::steady_clock::now();
    for (int t = 0; t < thread_count; t++)
      threads.emplace_back([this, prefix, networks, thread_count, guess, t] {
        for (int n = 0; running; n++) {
          int net = (t + n) % networks;
          int host = 1 + (n * thread_count + t) / networks % 250;
          if (guess(prefix + "." + std::to_string(net) + "." + std::to_string(host), n)) tries++;
        }
      });
  }
  // Each try from the next /24 of 127.FIRST.0.0 to 127.(FIRST+OCTETS-1).255.0,
  // a /24 coming again only after all the others.
  void start_fresh(int first, int octets, int thread_count, guess_fn guess) {
    running = true;
    began = std::chrono::steady_clock::now();
    for (int t = 0; t < thread_count; t++)
      threads.emplace_back([this, first, octets, thread_count, guess, t] {
        for (long n = 0; running; n++) {
          long m = n * thread_count + t;
          std::string from = "127." + std::to_string(first + m / 256 % octets) + "." + std::to_string(m % 256) +
                             "." + std::to_string(1 + m / (256L * octets) % 250);
          if (guess(from, int(n))) tries++;
        }
      });
  }
  // Waits until the flood has made n tries (at most a minute).
  void wait_tries(int n) {
    for (int waited = 0; tries < n && waited < 60000; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends the flood: the seconds it spanned, rounded up, and one more for
  // the seconds it began and ended in.
  long stop() {
    running = false;
    for (std::thread& t : threads) t.join();
    threads.clear();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return long(ms.count() / 1000) + 2;
  }
  ~login_flood() { stop(); }
};

// Right logins tried one after another, 20 ms apart: two of three from the
// clean address, every third from a /24 of its own (PREFIX.K.1); with an
// empty PREFIX all from the clean address.
struct login_probes {
  int tried = 0;
  int taken = 0;
  std::string refusal;  // the answer of the last one refused

  void run(int count, const std::string& clean, const std::string& prefix,
           const std::function<std::string(const std::string& from)>& login,
           const std::function<bool(const std::string& answer)>& took) {
    for (int k = 0; k < count; k++) {
      bool own = !prefix.empty() && k % 3 == 2;
      std::string answer = login(own ? prefix + "." + std::to_string(k) + ".1" : clean);
      tried++;
      if (took(answer))
        taken++;
      else
        refusal = answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // At least 99 of 100 were taken.
  bool enough() const { return at_least(99); }
  bool at_least(int percent) const { return taken * 100 >= tried * percent; }
};
