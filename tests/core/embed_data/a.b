a.b sorts before a/ and after A
