<?php
// Answers with the request body, so each side gets back what it posted.
echo file_get_contents('php://input');
