// Placeholder until the first core source lands.
namespace velmora::core {}
