"""A study: its check, the shard plan, the shard and gather jobs and what they write."""
