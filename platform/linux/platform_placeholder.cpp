// Placeholder until the first facility lands.
namespace velmora::platform {}
