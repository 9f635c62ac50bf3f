"""The usual script: urllib and PyYAML (with libyaml's C loader) doing
metadata-ipv6's selection."""
import sys
import urllib.request

import yaml

URL = "http://169.254.169.254/hetzner/v1/metadata/network-config"
body = urllib.request.urlopen(URL).read()
document = yaml.load(body, Loader=yaml.CSafeLoader)
for interface in (document or {}).get("config") or []:
    for subnet in interface.get("subnets") or []:
        if "ipv6" in subnet:
            print(interface["name"], subnet["address"], subnet["gateway"])
            sys.exit(0)
sys.stdout.write("config not found: " + body.decode() + "\n")
sys.exit(1)
