"""The shape of the fixtures that hand out peers: a factory that keeps what
it made, and closes each once the test is over."""


def closing(make, close=lambda made: made.close()):
    """For a fixture to `yield from`: yields a function that calls
    make(...) and keeps the result; after the test each result is closed
    with close(result), in the order they were made."""
    made = []

    def create(*args, **kwargs):
        result = make(*args, **kwargs)
        made.append(result)
        return result

    yield create
    for result in made:
        close(result)
