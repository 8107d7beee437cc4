/*
 * Checks the form of the configured bcrypt hash and verifies passwords on a thread pool, while a
 * slotSemaphore on the event loop limits how many verifications run at once. Callers take a slot
 * with takeSlot() first. verify() then moves the password and hash into a coroutine spawned on the
 * pool, which wipes the password there.
 */
#include "admin/password_check.hpp"

#include "crypto/bcrypt.hpp"

#include <openssl/crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::dash {

namespace asio = boost::asio;

namespace {

constexpr std::size_t minHashSize = 59;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The pool's side of verify(): owns its copies and wipes the password afterwards.
asio::awaitable<bool> verifyOnPool(std::string password, std::string hash) {
  bool const ok = crypto::bcryptVerify(password, hash);
  OPENSSL_cleanse(password.data(), password.size());
  co_return ok;
}

}  // namespace

bool acceptedHashForm(std::string_view hash) {
  // The 59-character minimum also keeps the index reads below in range.
  if (hash.size() < minHashSize || hash[0] != '$' || hash[1] > '2') {
    return false;
  }
  // "$2$10$..." gives n = 3 and "$2b$10$..." gives n = 4, the place where the two cost digits
  // start.
  std::size_t n = hash[2] == '$' ? 3 : 4;  // a minor version letter takes one more place
  if (!isDigit(hash[n]) || !isDigit(hash[n + 1])) {
    return false;
  }
  // "$2b$12$" gives 1 * 10 + 2 = 12.
  int const cost = (hash[n] - '0') * 10 + (hash[n + 1] - '0');
  return cost >= 4 && cost <= 31;
}

passwordChecker::passwordChecker(asio::any_io_executor ex, std::size_t slots)
    : pool_(slots), slots_(std::move(ex), slots) {}

passwordChecker::~passwordChecker() {
  // join() waits for running verifications to finish before the pool and its threads are
  // destroyed.
  pool_.join();
}

asio::awaitable<std::optional<slotHold>> passwordChecker::takeSlot(
    std::chrono::milliseconds maxWait) {
  bool const taken = co_await slots_.take(maxWait);
  if (!taken) {
    co_return std::nullopt;
  }
  co_return slotHold{slots_};
}

asio::awaitable<bool> passwordChecker::verify(std::string password, std::string hash) {
  auto task = verifyOnPool(std::move(password), std::move(hash));
  bool const ok =
      co_await asio::co_spawn(pool_.get_executor(), std::move(task), asio::use_awaitable);
  co_return ok;
}

}  // namespace vesk::dash
