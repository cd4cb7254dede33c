// The built-in API base URI: the default of the option api-uri and of the API client.
#ifndef RZ_API_DEFAULT_URI_H_
#define RZ_API_DEFAULT_URI_H_

namespace rz::api {

inline constexpr char kDefaultApiUri[] = "https://api.halvora.com/api";

}  // namespace rz::api

#endif  // RZ_API_DEFAULT_URI_H_
