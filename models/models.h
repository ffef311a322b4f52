// Plain records shared by the handlers and the core service.
#ifndef KAVO_MODELS_MODELS_H_
#define KAVO_MODELS_MODELS_H_

#include <cstdint>
#include <string>

namespace kavo::models {

struct User {
  std::string FName;
  std::string LName;
  std::string Email;
  std::string Mobile;
  std::string Password;
};

struct Register {
  std::string FName;
  std::string LName;
  std::string Email;
  std::string Mobile;
  std::string Password;
};

struct DataFreeAllowance {
  uint64_t Used = 0;
  uint64_t Total = 0;
};

struct ConnectionDetails {
  ::kavo::models::DataFreeAllowance DataFreeAllowance;
};

}  // namespace kavo::models

#endif  // KAVO_MODELS_MODELS_H_
