// Entry of velmora_private_server_service.
int main() { return 0; }
