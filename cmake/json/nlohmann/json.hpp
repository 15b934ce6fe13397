// nlohmann/json as the project includes it: the library's header, and the
// promise that its two JSON types (and the parser and containers behind
// them) are compiled once, in cmake/json/json_instances.cpp and
// cmake/json/ordered_json_instances.cpp, rather than again in each of the
// five hundred translation units that use them. Found before the system's
// header because the build puts cmake/json first on the include path (the
// top-level CMakeLists.txt); the code compiled is the library's own.
#pragma once
#include_next <nlohmann/json.hpp>

// The instances of each of the two JSON types: declared extern here,
// defined by the instances file of the type.
#define QUENLOR_JSON_INSTANCES(extern_)                                                                     \
  extern_ template class nlohmann::basic_json<>;                                                           \
  extern_ template class nlohmann::detail::iter_impl<const nlohmann::json>;                                \
  extern_ template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                            \
  extern_ template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                   \
  extern_ template class nlohmann::detail::parser<nlohmann::json,                                          \
                                                  nlohmann::detail::iterator_input_adapter<const char*>>;  \
  extern_ template class nlohmann::detail::parser<                                                         \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;              \
  extern_ template class nlohmann::detail::lexer<nlohmann::json,                                           \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;   \
  extern_ template class nlohmann::detail::lexer<                                                          \
      nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;              \
  extern_ template class std::vector<nlohmann::json>;                                                      \
  extern_ template class std::map<std::string, nlohmann::json, std::less<>>;

#define QUENLOR_ORDERED_JSON_INSTANCES(extern_)                                                             \
  extern_ template class nlohmann::basic_json<nlohmann::ordered_map>;                                      \
  extern_ template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;                        \
  extern_ template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;                    \
  extern_ template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;           \
  extern_ template class nlohmann::detail::parser<nlohmann::ordered_json,                                  \
                                                  nlohmann::detail::iterator_input_adapter<const char*>>;  \
  extern_ template class nlohmann::detail::parser<                                                         \
      nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;      \
  extern_ template class nlohmann::detail::lexer<nlohmann::ordered_json,                                   \
                                                 nlohmann::detail::iterator_input_adapter<const char*>>;   \
  extern_ template class nlohmann::detail::lexer<                                                          \
      nlohmann::ordered_json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;      \
  extern_ template class std::vector<nlohmann::ordered_json>;                                              \
  extern_ template class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;

#ifndef QUENLOR_JSON_INSTANTIATE
QUENLOR_JSON_INSTANCES(extern)
QUENLOR_ORDERED_JSON_INSTANCES(extern)
#endif
